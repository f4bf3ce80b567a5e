// The About box: template 100, owned by the main window, centred over it.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

class CAboutDlg {
public:
    // Runs the box until OK, Enter, Esc or its close box ends it; `owner`
    // takes no input meanwhile.
    static INT_PTR DoModal(HWND owner);

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};
