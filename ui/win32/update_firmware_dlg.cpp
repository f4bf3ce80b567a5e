#include "ui/win32/update_firmware_dlg.h"

#include <commctrl.h>

#include <string>
#include <utility>

#include "ui/resource.h"
#include "ui/win32/about_dlg.h"
#include "ui/win32/window_placement.h"

namespace {

HINSTANCE Instance() {
    return GetModuleHandleW(nullptr);
}

}  // namespace

CUpdateFirmwareDlg::CUpdateFirmwareDlg(std::shared_ptr<qv::DeviceLink> link,
                                       std::shared_ptr<qv::MonitorClock> clock,
                                       std::shared_ptr<qv::HotplugSource> hotplug)
    : qv::DialogCore(std::move(link), std::move(clock), std::move(hotplug)),
      m_hIcon(static_cast<HICON>(LoadImageW(Instance(), MAKEINTRESOURCEW(IDI_APP_ICON), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), 0))) {}

CUpdateFirmwareDlg::~CUpdateFirmwareDlg() {
    if (m_hIcon != nullptr) DestroyIcon(m_hIcon);
}

INT_PTR CUpdateFirmwareDlg::DoModal() {
    // The dialog manager creates the progress bar by its class name, which
    // exists once the common controls have registered it.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    return DialogBoxParamW(Instance(), MAKEINTRESOURCEW(IDD_UPDATE_DIALOG), nullptr, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CUpdateFirmwareDlg::DialogProc(HWND window, UINT message, WPARAM wParam,
                                                LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        reinterpret_cast<CUpdateFirmwareDlg*>(lParam)->m_hWnd = window;
    }
    auto* self = reinterpret_cast<CUpdateFirmwareDlg*>(GetWindowLongPtrW(window, DWLP_USER));
    return self != nullptr ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CUpdateFirmwareDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_SYSCOMMAND:
            return OnSysCommand(wParam, lParam) ? TRUE : FALSE;
        case WM_PAINT:
            return OnPaint() ? TRUE : FALSE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(OnQueryDragIcon());
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_CLOSE:
            return FALSE;  // the dialog manager cancels the dialog, through EndWith
        case WM_SETCURSOR:
            if (!WaitCursorShown()) return FALSE;
            SetCursor(LoadCursor(nullptr, IDC_WAIT));
            SetWindowLongPtrW(Window(), DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_QUERYENDSESSION:
            SetWindowLongPtrW(Window(), DWLP_MSGRESULT, OnQueryEndSession());
            return TRUE;
        case WM_APP_MONITOR_CALLS:
            RunMonitorCalls();
            return TRUE;
        case WM_NCDESTROY:
            m_hWnd = nullptr;
            m_progress = nullptr;
            return FALSE;
        default:
            return FALSE;
    }
}

BOOL CUpdateFirmwareDlg::OnInitDialog() {
    const HWND window = Window();
    if (const HMENU menu = GetSystemMenu(window, FALSE)) {
        wchar_t text[64] = {};
        if (LoadStringW(Instance(), IDS_ABOUT_MENU, text, 64) > 0) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, IDM_ABOUT_COMMAND, text);
        }
    }
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    m_progress = Item(IDC_UPDATE_PROGRESS);
    // Tells the core of every paint of the bar, whoever asked for it.
    SetWindowSubclass(m_progress, ProgressProc, 0, reinterpret_cast<DWORD_PTR>(this));

    qv::DialogCore::OnInitDialog();
    qv::win32::CenterWindow(window, nullptr);
    // The dialog manager puts the focus on the first tab stop that takes it
    // (FirstFocus()).
    return TRUE;
}

LRESULT CALLBACK CUpdateFirmwareDlg::ProgressProc(HWND window, UINT message, WPARAM wParam,
                                                  LPARAM lParam, UINT_PTR /*id*/, DWORD_PTR self) {
    if (message == WM_NCDESTROY) RemoveWindowSubclass(window, ProgressProc, 0);
    const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
    if (message == WM_PAINT) reinterpret_cast<CUpdateFirmwareDlg*>(self)->ProgressPainted();
    return result;
}

bool CUpdateFirmwareDlg::OnSysCommand(WPARAM id, LPARAM /*lParam*/) {
    // Any other command goes on to the default handling as it came (Move,
    // Close, the keyboard menu).
    if ((id & 0xFFF0) != IDM_ABOUT_COMMAND) return false;
    CAboutDlg::DoModal(Window());
    return true;
}

bool CUpdateFirmwareDlg::OnPaint() {
    const HWND window = Window();
    // Only something outside the program can minimise the window (it has
    // no minimise box); it then shows the icon.
    if (!IsIconic(window)) return false;
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(window, &paint);
    SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(window, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(window, &paint);
    return true;
}

void CUpdateFirmwareDlg::OnCommand(WORD id, WORD code) {
    if (id == IDC_UPDATE_BUTTON && code == BN_CLICKED) {
        OnBnClickedUpdate();
    } else if (id == IDC_DEVICE_EDIT && code == EN_CHANGE) {
        OnEnChangeDevice();
    } else if (id == IDOK || id == IDCANCEL) {
        // Enter in a field (the template has no default button, so Enter
        // means OK) and Esc end the dialog as the close box does.
        EndWith(id);
    }
}

void CUpdateFirmwareDlg::EndWith(int result) {
    // Gone from the screen at once, as EndDialog would take it: the monitor's
    // stop below may wait out its bound for a probe stuck in a write.
    ShowWindow(Window(), SW_HIDE);
    // Before the window and its controls go.
    OnDialogEnding();
    EndDialog(Window(), result);
}

BOOL CUpdateFirmwareDlg::OnQueryEndSession() {
    return SessionMayEnd() ? TRUE : FALSE;
}

void CUpdateFirmwareDlg::HoldSession(bool hold) {
    // The reason the system shows while a logoff or shutdown waits for us.
    if (hold) {
        const std::string reason = qv::dlg::kDeviceWorkReason;  // plain ASCII
        ShutdownBlockReasonCreate(Window(), std::wstring(reason.begin(), reason.end()).c_str());
    } else {
        ShutdownBlockReasonDestroy(Window());
    }
}

void CUpdateFirmwareDlg::SetControlText(qv::DialogControl control, const std::string& text) {
    SetDlgItemTextA(Window(), static_cast<int>(control), text.c_str());
}

void CUpdateFirmwareDlg::EnableControl(qv::DialogControl control, bool enabled) {
    const HWND item = Item(static_cast<int>(control));
    // A disabled control keeps the focus it has, and takes no key: the
    // keyboard would be dead until the window is clicked. The dialog
    // manager moves it on, as Tab would, first.
    if (!enabled && item != nullptr && GetFocus() == item) {
        SendMessageW(Window(), WM_NEXTDLGCTL, 0, FALSE);
    }
    EnableWindow(item, enabled ? TRUE : FALSE);
}

void CUpdateFirmwareDlg::SetProgressBar(int low, int high, int pos) {
    // Moved without a paint: the core paints the bar when it is due.
    SendMessageW(m_progress, WM_SETREDRAW, FALSE, 0);
    SendMessageW(m_progress, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
    SendMessageW(m_progress, PBM_SETPOS, static_cast<WPARAM>(pos), 0);
    SendMessageW(m_progress, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(m_progress, nullptr, FALSE);
}

qv::DialogCore::ProgressBarState CUpdateFirmwareDlg::ProgressBar() const {
    PBRANGE range{};
    SendMessageW(m_progress, PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
    const int pos = static_cast<int>(SendMessageW(m_progress, PBM_GETPOS, 0, 0));
    return {range.iLow, range.iHigh, pos};
}

void CUpdateFirmwareDlg::PaintProgressBar() {
    RedrawWindow(m_progress, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

int CUpdateFirmwareDlg::ProgressWidthPx() const {
    RECT client;
    GetClientRect(m_progress, &client);
    return client.right - client.left;
}

void CUpdateFirmwareDlg::ShowWaitCursor() {
    m_previousCursor = SetCursor(LoadCursor(nullptr, IDC_WAIT));
}

void CUpdateFirmwareDlg::RestoreCursor() {
    SetCursor(m_previousCursor);
}

void CUpdateFirmwareDlg::ShowMessageBox(const std::string& text, const std::string& caption) {
    // The update ran on this thread, and what the user typed or clicked
    // meanwhile waits in its queue: the box would take it as soon as it
    // opened (Esc, Enter, a second Space, Alt+F4) and be gone before it was
    // read. It closes only on input given once it shows.
    DropQueuedInput();
    // The system's box: its OK button and texts, no icon, modal to the window.
    MessageBoxA(Window(), text.c_str(), caption.c_str(), MB_OK | MB_APPLMODAL);
}

void CUpdateFirmwareDlg::DropQueuedInput() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE | PM_QS_INPUT)) {
    }
    // The characters of keys taken before the update began.
    while (PeekMessageW(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    }
}

bool CUpdateFirmwareDlg::IsShiftDown(ShiftKey key) {
    // The keyboard as it was when the input that pressed Update was taken
    // from the queue.
    return (GetKeyState(key == ShiftKey::kLeft ? VK_LSHIFT : VK_RSHIFT) & 0x8000) != 0;
}
