// The Win32 window in this process, run modally on a UI thread of its own
// and driven from the test's thread as another program would drive it:
// messages to its controls, the system menu's command, its boxes found by
// their captions.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "ui/win32/update_firmware_dlg.h"

namespace qv::test {

// A bound on waits for the window, not a timing under test.
inline constexpr std::chrono::seconds kWindowPatience{10};

// The simulated bus, steered by the test: one erase request held back until
// the test lets it go (the update stays in the middle of its pages for as
// long as the test needs, counted in erases rather than on a clock), and the
// units hidden from bus walks while the ports already open keep working.
class SteeredBus final : public HidBus {
public:
    explicit SteeredBus(std::shared_ptr<sim::SimBus> bus) : m_bus(std::move(bus)) {}

    std::vector<HidInterfaceInfo> Enumerate() override;
    using HidBus::Open;
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override;
    bool IsSimulated() const override { return true; }

    // The erase request with this number (from 1) waits in its write.
    void HoldErase(std::size_t erase);
    bool Holding() const;
    void LetGo();
    // Runs on the thread that makes the held erase's request, as it comes.
    void AtHeldErase(std::function<void()> action);
    // Walks find no unit while set.
    void HideUnits(bool hide);

private:
    void HoldIfDue();

    std::shared_ptr<sim::SimBus> m_bus;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<void()> m_atHeldErase;
    std::size_t m_heldErase = 0;
    std::size_t m_erases = 0;
    bool m_holding = false;
    bool m_letGo = false;
    bool m_hidden = false;
};

class WindowRig {
public:
    // The unit starts plugged in unless told otherwise; the simulated bus
    // is also the monitor's hotplug source, as in the demo.
    explicit WindowRig(std::shared_ptr<sim::SimulatedUnit> unit,
                       std::chrono::milliseconds answerTimeout = kAnswerTimeout);
    // The window on `bus`, with the hotplug events of `hotplug` where given.
    WindowRig(std::shared_ptr<HidBus> bus, std::chrono::milliseconds answerTimeout,
              std::shared_ptr<HotplugSource> hotplug = nullptr);
    ~WindowRig();
    WindowRig(const WindowRig&) = delete;
    WindowRig& operator=(const WindowRig&) = delete;

    HWND Window() const { return m_window; }
    HWND Item(int id) const { return GetDlgItem(m_window, id); }
    std::string Text(int id) const;
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    int ProgressPos() const;
    CUpdateFirmwareDlg& Dialog() { return *m_dialog; }
    DWORD UiThreadId() const { return m_uiThreadId; }

    // Polls (on real time) until `condition` holds; false after the patience.
    static bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds patience = kWindowPatience);
    bool WaitForAttached() {
        return WaitFor([this] { return Enabled(IDC_UPDATE_BUTTON); });
    }

    // Presses Update as a click would, without waiting for the handler.
    void PressUpdate() { PostMessageW(Item(IDC_UPDATE_BUTTON), BM_CLICK, 0, 0); }
    // A top-level window of the UI thread with this caption (a message box,
    // the About box), once it shows; null after the patience (none: as it
    // is now).
    HWND WaitForBox(const std::string& caption,
                    std::chrono::milliseconds patience = kWindowPatience) const;
    // Once the UI thread has taken a message sent to the window: whatever
    // that thread was doing when this was called (a handler, a box) has
    // returned to a message loop.
    bool WaitForUiThread() const;
    // The text of a message box.
    static std::string BoxText(HWND box);
    // Presses a box's OK button.
    static void Dismiss(HWND box);

    // Ends the dialog as its close box does; returns once the dialog's
    // DoModal has returned, or false after the patience.
    bool Close();
    bool Ended() const { return m_ended.load(); }
    bool WaitForEnd() {
        return WaitFor([this] { return Ended(); });
    }

    // The window's picture, as a 24-bit BMP file.
    static bool SaveScreenshot(HWND window, const std::string& path);

private:
    void Start(std::shared_ptr<HidBus> bus, std::shared_ptr<HotplugSource> hotplug,
               std::chrono::milliseconds answerTimeout);

    std::unique_ptr<CUpdateFirmwareDlg> m_dialog;
    std::thread m_ui;
    DWORD m_uiThreadId = 0;
    HWND m_window = nullptr;
    std::atomic<bool> m_ended{false};
};

}  // namespace qv::test
