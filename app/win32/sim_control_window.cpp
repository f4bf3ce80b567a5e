/*
 * Runs the Windows steering window as a modeless dialog built from a resource template in the
 * constructor. Show() starts a one-shot plug timer and a 200 ms refresh timer. Controls go through
 * OnCommand to SimSteering. A WH_MSGFILTER hook passes keyboard messages meant for this window to
 * IsDialogMessageW while the main dialog's modal loop runs. At the plug timeout the window moves
 * beside the main window and the unit is plugged in.
 */
#include "app/win32/sim_control_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/win32/sim_control_resource.h"

namespace {

// Timer ids on this window: the plug timer is killed at its first tick, and the refresh timer
// repeats.
constexpr UINT_PTR kPlugTimer = 1;
constexpr UINT_PTR kRefreshTimer = 2;
constexpr UINT kStateRefreshMs = 200;  // the unit also changes on its own
constexpr int kListTextMarginPx = 8;   // a list's text from its edges, both sides

// The steering window of the UI thread (there is one), for its message
// filter, which has no place for data of its own.
HWND g_steeringWindow = nullptr;

}  // namespace

CSimControlWnd::CSimControlWnd(std::shared_ptr<qv::sim::SimulatedUnit> unit, UINT plugDelayMs)
    : m_steering(std::move(unit)), m_plugDelayMs(plugDelayMs) {
    // this travels as WM_INITDIALOG's lParam; DialogProc stores it and sets m_hWnd during
    // creation, before this call returns.
    m_hWnd = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_SIM_CONTROL),
                                nullptr, DialogProc, reinterpret_cast<LPARAM>(this));
    // When the template cannot be loaded the object stays inert: Show and the destructor check
    // m_hWnd, and no hook is installed.
    if (m_hWnd == nullptr) return;
    g_steeringWindow = m_hWnd;
    // The main dialog's modal loop hands every message to the thread's
    // filters before its own dialog's keyboard handling.
    m_filter = SetWindowsHookExW(WH_MSGFILTER, MessageFilter, nullptr, GetCurrentThreadId());
}

CSimControlWnd::~CSimControlWnd() {
    if (m_filter != nullptr) UnhookWindowsHookEx(m_filter);
    g_steeringWindow = nullptr;
    if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
}

LRESULT CALLBACK CSimControlWnd::MessageFilter(int code, WPARAM wParam, LPARAM lParam) {
    auto* msg = reinterpret_cast<MSG*>(lParam);
    const HWND window = g_steeringWindow;
    // Only MSGF_DIALOGBOX messages addressed to this window or one of its children are tried; any
    // other message goes down the hook chain untouched, so the main dialog keeps its own keys.
    if (code == MSGF_DIALOGBOX && window != nullptr && msg != nullptr &&
        (msg->hwnd == window || IsChild(window, msg->hwnd)) && IsDialogMessageW(window, msg)) {
        return TRUE;  // taken: the modal loop goes on to its next message
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void CSimControlWnd::Show(std::function<HWND()> mainWindow) {
    if (m_hWnd == nullptr) return;
    m_mainWindow = std::move(mainWindow);
    SetTimer(m_hWnd, kPlugTimer, m_plugDelayMs, nullptr);
    SetTimer(m_hWnd, kRefreshTimer, kStateRefreshMs, nullptr);
    // Shown without activation, so the main dialog keeps the focus.
    ShowWindow(m_hWnd, SW_SHOWNOACTIVATE);
}

INT_PTR CALLBACK CSimControlWnd::DialogProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // WM_INITDIALOG is the first message that carries the object; messages before it find
        // DWLP_USER zero and get FALSE.
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        reinterpret_cast<CSimControlWnd*>(lParam)->m_hWnd = window;
    }
    auto* self = reinterpret_cast<CSimControlWnd*>(GetWindowLongPtrW(window, DWLP_USER));
    return self != nullptr ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CSimControlWnd::OnMessage(UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_INITDIALOG: {
            FillFaultList();
            RefreshState();
            return TRUE;
        }
        case WM_COMMAND:
            // LOWORD is the control id; the notification code in HIWORD is not looked at.
            OnCommand(LOWORD(wParam));
            return TRUE;
        case WM_TIMER:
            OnTimer(static_cast<UINT_PTR>(wParam));
            return TRUE;
        // Hidden, not destroyed: the timers keep running and the plug-in still happens.
        case WM_CLOSE:
            // The demo goes on without it.
            ShowWindow(m_hWnd, SW_HIDE);
            return TRUE;
        default:
            return FALSE;
    }
}

void CSimControlWnd::FillFaultList() {
    const HWND faults = GetDlgItem(m_hWnd, IDC_SIM_FAULT);
    // The list opens as wide as its longest name, which the closed field
    // may cut short.
    const HDC dc = GetDC(faults);
    // Measures with the combo's own font; the DC otherwise holds its default font and would give
    // other widths.
    const HGDIOBJ oldFont =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(faults, WM_GETFONT, 0, 0)));
    int widest = 0;
    for (int fault = 0; fault < SimSteering::kFaultCount; ++fault) {
        const std::string name = SimSteering::FaultName(static_cast<SimSteering::Fault>(fault));
        SendMessageA(faults, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
        SIZE extent{};
        GetTextExtentPoint32A(dc, name.c_str(), static_cast<int>(name.size()), &extent);
        widest = std::max(widest, static_cast<int>(extent.cx));
    }
    SelectObject(dc, oldFont);
    ReleaseDC(faults, dc);
    // Drop width is the widest text plus both edges, the list's scroll bar, both borders and the
    // text margin.
    const int margins = 2 * GetSystemMetrics(SM_CXEDGE) + GetSystemMetrics(SM_CXVSCROLL) +
                        2 * GetSystemMetrics(SM_CXBORDER) + kListTextMarginPx;
    SendMessageW(faults, CB_SETDROPPEDWIDTH, static_cast<WPARAM>(widest + margins), 0);
    SendMessageW(faults, CB_SETCURSEL, 0, 0);
}

void CSimControlWnd::OnCommand(WORD id) {
    switch (id) {
        case IDC_SIM_PLUG:
            m_steering.Plug();
            break;
        case IDC_SIM_UNPLUG:
            m_steering.Unplug();
            break;
        case IDC_SIM_SET_VERSION: {
            char text[16] = {};
            GetDlgItemTextA(m_hWnd, IDC_SIM_VERSION, text, sizeof text);
            char* end = nullptr;
            // Base 16 with no prefix needed: "110" gives 0x0110, while "", "12G" or "10000" fail
            // the check below.
            const unsigned long version = std::strtoul(text, &end, 16);
            if (end != text && *end == '\0' && version <= 0xFFFF) {
                m_steering.SetVersion(static_cast<std::uint16_t>(version));
            } else {
                MessageBeep(MB_ICONWARNING);  // not a version: four hex digits at most
            }
            break;
        }
        case IDC_SIM_APPLY_FAULT: {
            const LRESULT chosen = SendDlgItemMessageW(m_hWnd, IDC_SIM_FAULT, CB_GETCURSEL, 0, 0);
            // CB_GETCURSEL gives CB_ERR (-1) when nothing is selected; the range check also keeps
            // the cast within the enum.
            if (chosen >= 0 && chosen < SimSteering::kFaultCount) {
                m_steering.SetFault(static_cast<SimSteering::Fault>(chosen));
            }
            break;
        }
        default:
            return;
    }
    RefreshState();
}

void CSimControlWnd::OnTimer(UINT_PTR id) {
    if (id == kPlugTimer) {
        KillTimer(m_hWnd, kPlugTimer);
        // Positioning waits for the first plug timeout; the main window's handle is asked for only
        // here.
        PlaceBesideMainWindow();
        m_steering.Plug();
    }
    RefreshState();
}

void CSimControlWnd::PlaceBesideMainWindow() {
    const HWND main = m_mainWindow ? m_mainWindow() : nullptr;
    // With no main window or no monitor info, the window stays where it is.
    if (main == nullptr) return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(main, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    RECT frame;
    RECT own;
    GetWindowRect(main, &frame);
    GetWindowRect(m_hWnd, &own);
    const RECT& area = monitor.rcWork;
    const SimSteering::Point at = SimSteering::PlaceBeside(
        {frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top},
        own.right - own.left, own.bottom - own.top,
        {area.left, area.top, area.right - area.left, area.bottom - area.top});
    SetWindowPos(m_hWnd, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CSimControlWnd::RefreshState() {
    SetDlgItemTextA(m_hWnd, IDC_SIM_STATE, m_steering.StateText().c_str());
    // The version field follows the unit (an update changes it) unless the
    // user is typing into it.
    if (GetFocus() != GetDlgItem(m_hWnd, IDC_SIM_VERSION)) {
        char text[16];
        // Four uppercase hex digits, so 0x0110 shows as "0110", which OnCommand parses back
        // unchanged.
        std::snprintf(text, sizeof text, "%04X", m_steering.Version());
        SetDlgItemTextA(m_hWnd, IDC_SIM_VERSION, text);
    }
}
