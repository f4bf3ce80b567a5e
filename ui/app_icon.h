#pragma once

#include <QIcon>

namespace qv {

// The size a window's large icon is shown at, pixels.
inline constexpr int kLargeIconPx = 32;

// The program's icon (a 48 x 48 image), for the window and the About box.
QIcon AppIcon();

}  // namespace qv
