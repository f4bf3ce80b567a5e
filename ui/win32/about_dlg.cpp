/*
 * Runs the About box from template 100 modally over its owner. On initialisation it adds the
 * test-image line to the text when the build carries that image, then centres the box over its
 * owner. OK or Cancel ends it, with that id as the result.
 */
#include "ui/win32/about_dlg.h"

#include <string>

#include "ui/dialog_description.h"
#include "ui/win32/window_placement.h"
#include "update/firmware_release.h"

namespace {

// A build that carries the generated test image says so below the text.
void ShowTestImageLine(HWND window) {
    if (!qv::kReleaseIsTestImage) return;
    char text[256] = {};
    // Text beyond the 255 characters the buffer holds is cut off before the line is appended.
    GetDlgItemTextA(window, IDC_ABOUT_TEXT, text, sizeof text);
    SetDlgItemTextA(window, IDC_ABOUT_TEXT, (std::string(text) + qv::dlg::kTestImageLine).c_str());
}

}  // namespace

INT_PTR CAboutDlg::DoModal(HWND owner) {
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ABOUT_DIALOG), owner,
                           DialogProc, 0);
}

INT_PTR CALLBACK CAboutDlg::DialogProc(HWND window, UINT message, WPARAM wParam,
                                       LPARAM /*lParam*/) {
    switch (message) {
        case WM_INITDIALOG:
            ShowTestImageLine(window);
            qv::win32::CenterWindow(window, GetWindow(window, GW_OWNER));
            return TRUE;
        case WM_COMMAND:
            // The OK button (IDC_ABOUT_OK is IDOK) and Enter arrive as IDOK; Esc and the close box
            // arrive as IDCANCEL.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                EndDialog(window, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}
