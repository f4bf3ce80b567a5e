// Where the windows go when they open.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace qv::win32 {

// Centres `window` over `over`, or, without one, on the work area of the
// monitor it is on; kept inside that work area.
void CenterWindow(HWND window, HWND over);

}  // namespace qv::win32
