// The main window on Windows: the dialog of template 102, run modally by the
// dialog manager. What it does is the dialog core's (ui/dialog_core.h); this
// class turns the dialog's messages into the core's handlers, one line each,
// and carries the core's control operations out on the template's controls.
// The first focus, Enter and Esc are the dialog manager's, which applies the
// core's rules from the template itself.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include "device/device_link.h"
#include "ui/dialog_core.h"
#include "ui/monitor_clock.h"

class CUpdateFirmwareDlg final : public qv::DialogCore {
public:
    // The monitor's calls reach the UI thread as this message.
    static constexpr UINT WM_APP_MONITOR_CALLS = WM_APP + 1;

    // The program passes a link on the Windows HID bus and the HID class's
    // device notifications; the demo and the tests one on a simulated unit.
    explicit CUpdateFirmwareDlg(std::shared_ptr<qv::DeviceLink> link,
                                std::shared_ptr<qv::MonitorClock> clock = qv::MakeRealClock(),
                                std::shared_ptr<qv::HotplugSource> hotplug = nullptr);
    ~CUpdateFirmwareDlg() override;

    // Runs the dialog until it ends (OK, Cancel, the close box); returns
    // IDOK or IDCANCEL. The monitor has stopped by the time it returns.
    INT_PTR DoModal();
    // The dialog's window while it runs, else null. Any thread.
    HWND Window() const { return m_hWnd.load(); }

    bool IsShiftDown(ShiftKey key) override;

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK ProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                         UINT_PTR id, DWORD_PTR self);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();
    bool OnSysCommand(WPARAM id, LPARAM lParam);
    bool OnPaint();
    HICON OnQueryDragIcon() const { return m_hIcon; }
    void OnCommand(WORD id, WORD code);
    void OnEnChangeDevice() {}
    BOOL OnQueryEndSession();
    void EndWith(int result);

    // The core's control operations.
    void SetControlText(qv::DialogControl control, const std::string& text) override;
    void EnableControl(qv::DialogControl control, bool enabled) override;
    void SetProgressBar(int low, int high, int pos) override;
    ProgressBarState ProgressBar() const override;
    void PaintProgressBar() override;
    int ProgressChunkPx() const override { return 1; }  // a smooth bar
    int ProgressWidthPx() const override;
    void ShowWaitCursor() override;
    void RestoreCursor() override;
    void ShowMessageBox(const std::string& text, const std::string& caption) override;
    void DropQueuedInput();
    void HoldSession(bool hold) override;

    HWND Item(int id) const { return GetDlgItem(m_hWnd.load(), id); }

    std::atomic<HWND> m_hWnd{nullptr};
    HWND m_progress = nullptr;
    HICON m_hIcon = nullptr;  // icon 128 at the system's large icon size
    HCURSOR m_previousCursor = nullptr;  // the cursor the wait cursor took the place of
    // Last: ends first, while the rest of the window is still whole. The
    // wake-up is lost with a window that has gone, and the calls it was for
    // are dropped with it.
    MonitorHold m_monitorHold{*this, [this] { PostMessageW(Window(), WM_APP_MONITOR_CALLS, 0, 0); }};
};
