// What the Qt window's process settles before its QApplication is built.
#pragma once

namespace qv {

// Settles what the platform would otherwise load, probe or start for a
// window that takes no typed text and draws nothing with OpenGL.
void PrepareWindowEnvironment();

}  // namespace qv
