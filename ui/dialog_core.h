// What the main window decides, in plain C++: one copy for the Qt window on
// Linux and the Win32 dialog on Windows.
//
// A window face derives from this class, lays out the controls of template
// 102 and implements the few control operations below; the core runs the
// handlers (the start, the Update button, the close and stop order), owns
// the device monitor and the queue that carries its calls to the UI thread,
// and is the view of the update procedure and of the monitor. Every member
// runs on the UI thread unless it says otherwise.
//
// The rules a dialog manager applies by itself are the core's too, so that
// both faces follow the same ones: the first focus (FirstFocus), Enter and
// Esc (OnDialogKey), and whether the session may end (SessionMayEnd). The
// Win32 face leaves the first two to the system's dialog manager, which
// applies them from the same template (ui/dialog_description.json); the Qt
// face asks the core. Only Windows asks a window whether the session may
// end; on Linux the session's end reaches the program as a signal, which the
// update's termination hold takes. The face decides nothing else: what the
// platform alone knows (the keyboard's Shift keys, how a paint is done) is
// all it adds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/device_link.h"
#include "device/hotplug.h"
#include "ui/monitor_clock.h"
#include "ui/monitor_view.h"
#include "ui/dialog_description.h"
#include "update/update_view.h"

namespace qv {

class DeviceMonitor;
class PostedMonitorView;
class SleepInhibitor;
class TerminationHold;

// What the Update button tells when the unit it finds is held by another
// program (the command line, another window); nothing is written.
std::string UnitInUseText();

// The controls the core changes, by their ids in template 102.
enum class DialogControl {
    kUpdateButton = IDC_UPDATE_BUTTON,
    kDeviceVersionEdit = IDC_DEVICE_VERSION_EDIT,
    kFileVersionEdit = IDC_FILE_VERSION_EDIT,
    kDeviceEdit = IDC_DEVICE_EDIT,
};

class DialogCore : public UpdateView, public MonitorView {
public:
    // The face's hold on the core's monitor: the face keeps one as its last
    // member, made with how its UI thread is woken to run RunMonitorCalls()
    // (from the monitor's thread; it must not block). The core runs a
    // monitor only while a hold lives, and the hold's end stops the monitor
    // and drops its calls: a face's members end before the face does, so the
    // monitor can never call into a face that is going, and a face without
    // a hold has no monitor at all.
    class MonitorHold {
    public:
        MonitorHold(DialogCore& core, std::function<void()> wakeUiThread);
        ~MonitorHold();
        MonitorHold(const MonitorHold&) = delete;
        MonitorHold& operator=(const MonitorHold&) = delete;

    private:
        DialogCore& m_core;
    };

    // The Update handler's pause between telling the monitor to keep away
    // and touching the unit: a keep-alive already under way ends within it.
    static constexpr std::chrono::milliseconds kBusyPauseMs{100};

    // The progress bar is painted at most once a display frame, and only
    // once its fill has grown by a chunk of its style (as the bar itself
    // repaints): each paint holds up the next exchange, which at a real
    // unit's pace costs a whole USB frame. The steps in between move only
    // its value, and the last one is painted before any message box.
    static constexpr std::chrono::milliseconds kProgressFrameMs{16};
    // What the frame pacing reads the time from: the steady clock, or a
    // clock the test steps.
    using FrameClock = std::function<std::chrono::steady_clock::time_point()>;
    void SetFrameClock(FrameClock clock) { m_frameClock = std::move(clock); }

    // The hotplug events (udev's, Windows' device notifications, the
    // simulated bus's) cut the monitor's waits short; without them it runs
    // on its rhythm alone.
    DialogCore(std::shared_ptr<DeviceLink> link, std::shared_ptr<MonitorClock> clock,
               std::shared_ptr<HotplugSource> hotplug);
    ~DialogCore() override;
    DialogCore(const DialogCore&) = delete;
    DialogCore& operator=(const DialogCore&) = delete;

    bool MonitorRunning() const;
    // Whether an update is at work on the unit.
    bool DeviceWorkRunning() const { return m_noTermination != nullptr; }
    // Whether the session may end now: not while an update is at work on the
    // unit, which would be left half-written.
    bool SessionMayEnd() const { return !DeviceWorkRunning(); }

    // The control the focus goes to when the window opens: the first tab
    // stop in template order that takes it (Update only when enabled).
    DialogControl FirstFocus() const;
    // What a key does in the window, with the focus on `focus` (none: on no
    // control of the core's). The template has no default button, so Enter
    // means OK, but for the focused Update button, which it presses.
    enum class DialogKey { kEnter, kEscape };
    enum class KeyAction { kNone, kPressUpdate, kEndOk, kEndCancel };
    KeyAction OnDialogKey(DialogKey key, std::optional<DialogControl> focus) const;

    // The update's view. SetDeviceVersionText and SetProgressPos serve the
    // monitor's view too.
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    void SetProgressRange(int low, int high) override;
    void SetProgressStep(int step) override;
    void SetProgressPos(int pos) override;
    void StepProgress() override;
    void WaitingForUnit() override;
    void SetDeviceVersionText(const std::string& text) override;
    void ShowMessage(const std::string& text, const std::string& caption) override;
    void DeviceWorkEnded() override;
    // IsShiftDown is the face's: only it knows its keyboard.

    // The rest of the monitor's view.
    void SetDeviceText(const std::string& text) override;
    void EnableUpdate(bool enabled) override;

protected:
    // The handlers, called by the face.
    //
    // The window's controls exist and the window is not shown yet: starts
    // the monitor (with a MonitorHold) and puts the controls in their first
    // state. The focus goes to FirstFocus() afterwards.
    bool OnInitDialog();
    void OnBnClickedUpdate();
    // Every way of ending the dialog passes here, once, before the window
    // and its controls go (the close box and Alt+F4 end it as Cancel does):
    // the monitor is stopped and its queued calls dropped, and the unit let
    // go.
    void OnDialogEnding();
    // On the UI thread, once woken by the MonitorHold's wake-up.
    void RunMonitorCalls();
    // The face tells when the progress bar has been painted, whoever asked
    // for the paint.
    void ProgressPainted();

    // The face's control operations.
    virtual void SetControlText(DialogControl control, const std::string& text) = 0;
    virtual void EnableControl(DialogControl control, bool enabled) = 0;
    // Moves the bar without painting it; a paint comes with PaintProgressBar
    // or with the window's next paint. The bar itself is what it shows: the
    // core reads it back rather than keeping a copy of its own, but for the
    // one change an update has made since its last wait for the unit.
    struct ProgressBarState {
        int low = 0;
        int high = 0;
        int pos = 0;
    };
    virtual void SetProgressBar(int low, int high, int pos) = 0;
    virtual ProgressBarState ProgressBar() const = 0;
    virtual void PaintProgressBar() = 0;
    // The bar's fill grows in chunks of this many pixels over this width.
    virtual int ProgressChunkPx() const = 0;
    virtual int ProgressWidthPx() const = 0;
    // The wait cursor comes and goes; the core counts the update's nested
    // waits and calls these once each, at the first and the last.
    virtual void ShowWaitCursor() = 0;
    virtual void RestoreCursor() = 0;
    // A modal box owned by the window: the text, the caption, one OK button,
    // no icon. Returns once dismissed.
    virtual void ShowMessageBox(const std::string& text, const std::string& caption) = 0;
    // The update begins or ends its work on the unit: where the platform has
    // a session that could end meanwhile, the face holds it off.
    virtual void HoldSession(bool /*hold*/) {}

    // Whether the wait cursor shows.
    bool WaitCursorShown() const { return m_nWaitCursors > 0; }

private:
    // At the MonitorHold's end: afterwards nothing calls the face's
    // operations any more.
    void ShutDown();
    void EnableUpdateButton(bool enabled);
    void StopMonitor();
    void LetGoOfUnit();
    void UpdateFoundUnit();
    void HoldOffInterruptions();
    void ForgetUnit();
    ProgressBarState Bar() const;
    void MoveBar(const ProgressBarState& bar);
    void PutBarOnControl();
    void PaintProgressWhenDue();
    void PaintDueProgress();
    bool FillMoved() const;

    const std::shared_ptr<DeviceLink> m_link;
    const std::shared_ptr<MonitorClock> m_clock;
    const std::shared_ptr<HotplugSource> m_hotplug;
    std::function<void()> m_wakeUiThread;  // the MonitorHold's, while it lives
    std::shared_ptr<PostedMonitorView> m_monitorView;
    std::unique_ptr<DeviceMonitor> m_monitor;

    std::string m_strText;  // the UI thread's scratch text for versions

    // A progress control's own default range and step, until an update sets
    // them.
    static constexpr int kDefaultProgressHigh = 100;
    static constexpr int kDefaultProgressStep = 10;
    int m_nProgressStep = kDefaultProgressStep;
    FrameClock m_frameClock = [] { return std::chrono::steady_clock::now(); };
    // When the bar was last painted, by the pacing or by the event loop.
    std::optional<std::chrono::steady_clock::time_point> m_lastProgressPaint;
    bool m_bProgressPaintDue = false;  // a change of the bar waits for its frame
    // While an update works on the unit, its steps move the bar on the
    // control only while it waits for the unit: this is where they stand
    // meanwhile.
    bool m_bBarMovesInWaits = false;
    std::optional<ProgressBarState> m_barDue;
    int m_nLastPaintedValue = 0;  // the bar's value at its last paint

    int m_nWaitCursors = 0;  // wait cursors begun and not yet ended
    bool m_bUpdateEnabled = false;  // as the template starts it
    // Set from the click until the update's final box is dismissed: a second
    // press meanwhile (a queued key, an accessibility client's press action,
    // a message another program sends) would wait for the link lock this
    // very thread holds.
    bool m_bUpdating = false;
    // Held while the update works on the unit, released before its final box.
    std::unique_ptr<SleepInhibitor> m_noSleep;
    std::unique_ptr<TerminationHold> m_noTermination;
    bool m_bShutDown = false;
};

}  // namespace qv
