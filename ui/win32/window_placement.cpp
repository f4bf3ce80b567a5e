/*
 * Centres a window over another window, or over its monitor's work area when there is none, then
 * shifts it so it stays inside that work area.
 */
#include "ui/win32/window_placement.h"

#include <algorithm>

namespace qv::win32 {

void CenterWindow(HWND window, HWND over) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    // If the monitor's details cannot be read, the window is left where it is.
    if (!GetMonitorInfoW(MonitorFromWindow(over != nullptr ? over : window,
                                           MONITOR_DEFAULTTONEAREST),
                         &monitor)) {
        return;
    }
    const RECT area = monitor.rcWork;
    RECT target = area;
    if (over != nullptr) GetWindowRect(over, &target);
    RECT own;
    GetWindowRect(window, &own);
    const int width = own.right - own.left;
    const int height = own.bottom - own.top;
    int x = (target.left + target.right - width) / 2;
    int y = (target.top + target.bottom - height) / 2;
    // Clamps the position; max comes last, so a window wider than the area is pinned to its left
    // edge. For example, with an area of 0..1920 and a width of 800, x=1500 becomes 1120.
    x = std::max(static_cast<int>(area.left), std::min(x, static_cast<int>(area.right) - width));
    y = std::max(static_cast<int>(area.top), std::min(y, static_cast<int>(area.bottom) - height));
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace qv::win32
