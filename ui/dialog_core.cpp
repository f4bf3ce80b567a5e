#include "ui/dialog_core.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "device/format_version.h"
#include "ui/device_monitor.h"
#include "ui/posted_monitor_view.h"
#include "update/firmware_release.h"
#include "update/termination_hold.h"
#include "update/update_procedure.h"
#ifdef QV_HAVE_SLEEP_GUARD
#include "update/sleep_inhibitor.h"
#else
namespace qv {
class SleepInhibitor {};  // a build without D-Bus goes without the lock
}  // namespace qv
#endif

namespace qv {

std::string UnitInUseText() {
    return std::string("Device ") + kInUseText +
           "!\nNothing was written. Close the other program, then try again.";
}

DialogCore::DialogCore(std::shared_ptr<DeviceLink> link, std::shared_ptr<MonitorClock> clock,
                       std::shared_ptr<HotplugSource> hotplug)
    : m_link(std::move(link)), m_clock(std::move(clock)), m_hotplug(std::move(hotplug)) {}

DialogCore::~DialogCore() {
    // The face's MonitorHold has ended; this only covers a face that failed
    // before its hold was made, whose operations are never called.
    m_bShutDown = true;
    if (m_monitorView) m_monitorView->Detach();
    m_monitor.reset();
}

DialogCore::MonitorHold::MonitorHold(DialogCore& core, std::function<void()> wakeUiThread)
    : m_core(core) {
    m_core.m_wakeUiThread = std::move(wakeUiThread);
}

DialogCore::MonitorHold::~MonitorHold() {
    m_core.ShutDown();
    m_core.m_wakeUiThread = nullptr;
}

void DialogCore::ShutDown() {
    if (m_bShutDown) return;
    DeviceWorkEnded();
    StopMonitor();
    m_monitor.reset();
    if (m_nWaitCursors > 0) {
        m_nWaitCursors = 0;
        RestoreCursor();
    }
    m_bShutDown = true;
}

bool DialogCore::OnInitDialog() {
    // A monitor of an earlier showing has been stopped when that showing
    // ended; its thread may still be finishing, so each showing gets its own.
    m_monitor.reset();
    // A unit left open by an earlier showing was never identified for this
    // one: the new monitor starts by finding it again.
    if (m_link->HasDevice()) {
        const DeviceLink::Lock lock = m_link->Acquire();
        m_link->CloseDevice();
    }
    // Without the face's hold nothing could stop the monitor in time.
    if (m_wakeUiThread && !m_bShutDown) {
        m_monitorView = std::make_shared<PostedMonitorView>(this, m_wakeUiThread);
        m_monitor = std::make_unique<DeviceMonitor>(m_link, m_monitorView, m_clock, m_hotplug);
        m_monitor->Start();
    }

    // Each showing starts from the controls' first state, as a freshly
    // created window would.
    EnableUpdateButton(false);
    m_nProgressStep = kDefaultProgressStep;
    SetProgressBar(0, kDefaultProgressHigh, 0);
    SetControlText(DialogControl::kDeviceEdit, "");
    SetControlText(DialogControl::kDeviceVersionEdit, "");
    SetControlText(DialogControl::kFileVersionEdit, FormatVersion(m_strText, kFileVersion));
    return true;
}

void DialogCore::RunMonitorCalls() {
    if (m_monitorView) m_monitorView->RunPending();
}

void DialogCore::StopMonitor() {
    // Calls the monitor makes from here on are dropped, so it never waits
    // on this window while this window waits for it.
    if (m_monitorView) m_monitorView->Detach();
    if (m_monitor) m_monitor->Stop();
}

bool DialogCore::MonitorRunning() const {
    return m_monitor && m_monitor->IsRunning();
}

void DialogCore::OnDialogEnding() {
    StopMonitor();
    LetGoOfUnit();
}

void DialogCore::LetGoOfUnit() {
    // The unit is held for this program while the window shows it; once the
    // window is gone another program (the command line) may have it. Not
    // while an update still holds the link on this very thread (the window
    // ended from inside its final box): the port then closes with the link.
    if (m_bUpdating || !m_link->HasDevice()) return;
    // Nor while a monitor that Stop() gave up on is still inside an exchange
    // (a write the system holds): it has the link's lock for as long as
    // that takes, and the window must not wait for it. The port then closes
    // with the link, or with the program.
    if (MonitorRunning()) return;
    const DeviceLink::Lock lock = m_link->Acquire();
    m_link->CloseDevice();
}

void DialogCore::OnBnClickedUpdate() {
    // One update at a time: the final box runs a message loop of its own,
    // and whatever presses Update from there is ignored until it is
    // dismissed.
    if (!m_monitor || m_bUpdating) return;
    m_bUpdating = true;
    m_monitor->SetBusy(true);
    // A plain sleep: the update runs on this thread from here on, and
    // handles no input until it ends.
    std::this_thread::sleep_for(kBusyPauseMs);
    {
        DeviceLink::Lock lock = m_link->Acquire();
        if (m_link->FindDevice() == 1) {
            UpdateFoundUnit();
        } else {
            // Nothing to update; only the monitor enables the button again,
            // once it has found and identified a unit.
            EnableUpdateButton(false);
            // Found, but another program holds it: the user is told why
            // nothing happens. A unit that is simply not there shows nothing.
            if (m_link->FirstSkipped().why == OpenFailure::kBusy) {
                ShowMessage(UnitInUseText(), "Error");
            }
        }
        DeviceWorkEnded();
    }
    m_monitor->SetBusy(false);
    m_bUpdating = false;
}

void DialogCore::UpdateFoundUnit() {
    HoldOffInterruptions();
    m_bBarMovesInWaits = true;
    const UpdateResult result = UpdateProcedure(*m_link, *this).RunUpdate(FirmwareImage.data());
    if (result == UpdateResult::kWrongUnit) ForgetUnit();
}

void DialogCore::HoldOffInterruptions() {
    // An interrupted flash leaves the unit half-written: no leaving on a
    // signal (one that comes before the first erase leaves the unit alone),
    // no suspend, and no end of the session, until the update is done with
    // the unit.
    m_noTermination = std::make_unique<TerminationHold>();
    HoldSession(true);
#ifdef QV_HAVE_SLEEP_GUARD
    m_noSleep = std::make_unique<SleepInhibitor>(dlg::kDeviceWorkReason);
    // The window has no place for it; whoever started the program from a
    // terminal reads it there.
    const std::string warning = m_noSleep->Warning();
    if (!warning.empty()) WriteToStderrSoon("quorvel-update: " + warning + "\n");
#endif
}

void DialogCore::DeviceWorkEnded() {
    // The closing box follows; whatever the monitor does to the bar from
    // then on shows at once.
    PutBarOnControl();
    m_bBarMovesInWaits = false;
    m_noSleep.reset();
    if (m_noTermination) HoldSession(false);
    // Last: a signal held until now may end the program here.
    m_noTermination.reset();
}

void DialogCore::ForgetUnit() {
    // The unit the window shows is not the one on the bus now. Forget it, so
    // that the monitor finds and identifies afresh what really is there, and
    // show nothing until it has.
    m_link->CloseDevice();
    EnableUpdateButton(false);
    SetControlText(DialogControl::kDeviceEdit, "");
    SetControlText(DialogControl::kDeviceVersionEdit, "");
}

void DialogCore::BeginWaitCursor() {
    if (m_nWaitCursors++ == 0) ShowWaitCursor();
}

void DialogCore::EndWaitCursor() {
    if (m_nWaitCursors == 0) return;
    if (--m_nWaitCursors == 0) RestoreCursor();
}

DialogCore::ProgressBarState DialogCore::Bar() const {
    return m_barDue ? *m_barDue : ProgressBar();
}

void DialogCore::MoveBar(const ProgressBarState& bar) {
    // A step of an update comes between two of its requests, and the next
    // request waits for whatever the step does: a progress control's change
    // (its signals, its accessibility event, its style's sums) is work on
    // the update's path. Put off to the update's next wait for the unit, it
    // costs nothing, and no picture is lost: the bar is painted there anyway.
    if (m_bBarMovesInWaits) {
        m_barDue = bar;
    } else {
        SetProgressBar(bar.low, bar.high, bar.pos);
    }
    PaintProgressWhenDue();
}

void DialogCore::PutBarOnControl() {
    if (!m_barDue) return;
    const ProgressBarState bar = *m_barDue;
    m_barDue.reset();
    SetProgressBar(bar.low, bar.high, bar.pos);
}

void DialogCore::SetProgressRange(int low, int high) {
    // A progress bar keeps its position inside a new range.
    high = std::max(low, high);
    const ProgressBarState bar = Bar();
    const int pos = std::clamp(bar.pos, low, high);
    if (low == bar.low && high == bar.high && pos == bar.pos) return;
    MoveBar({low, high, pos});
}

void DialogCore::SetProgressStep(int step) {
    m_nProgressStep = step;
}

void DialogCore::SetProgressPos(int pos) {
    // A position outside the range is clamped, as a progress bar does.
    const ProgressBarState bar = Bar();
    pos = std::clamp(pos, bar.low, bar.high);
    if (pos == bar.pos) return;
    MoveBar({bar.low, bar.high, pos});
}

void DialogCore::StepProgress() {
    const ProgressBarState bar = Bar();
    int pos = bar.pos + m_nProgressStep;
    // Past the end a stepping progress bar starts over from the beginning.
    if (pos > bar.high && bar.high > bar.low)
        pos = (pos - bar.low) % (bar.high - bar.low) + bar.low;
    SetProgressPos(pos);
}

void DialogCore::PaintProgressWhenDue() {
    // The update runs on this thread and no event loop runs between its
    // pages. The bar is painted from the update, while it waits for an
    // erase's answer anyway: no request waits on a paint.
    m_bProgressPaintDue = true;
}

void DialogCore::WaitingForUnit() {
    PutBarOnControl();
    // At most once a display frame, and only once the fill has grown by a
    // chunk.
    if (!m_bProgressPaintDue) return;
    if (m_lastProgressPaint && m_frameClock() - *m_lastProgressPaint < kProgressFrameMs) return;
    if (!FillMoved()) return;
    PaintProgressBar();
}

// Whether the fill now reaches a chunk further than at the last paint: the
// least change of the picture. The ends are always shown.
bool DialogCore::FillMoved() const {
    const ProgressBarState bar = ProgressBar();
    if (bar.pos == bar.low || bar.pos == bar.high) return true;
    const long long steps = static_cast<long long>(bar.high) - bar.low;
    const long long moved = std::abs(static_cast<long long>(bar.pos) - m_nLastPaintedValue);
    return moved * ProgressWidthPx() > static_cast<long long>(ProgressChunkPx()) * steps;
}

void DialogCore::ProgressPainted() {
    m_lastProgressPaint = m_frameClock();
    m_nLastPaintedValue = ProgressBar().pos;
    m_bProgressPaintDue = false;
}

void DialogCore::PaintDueProgress() {
    PutBarOnControl();
    if (m_bProgressPaintDue) PaintProgressBar();
}

void DialogCore::SetDeviceVersionText(const std::string& text) {
    SetControlText(DialogControl::kDeviceVersionEdit, text);
}

void DialogCore::SetDeviceText(const std::string& text) {
    SetControlText(DialogControl::kDeviceEdit, text);
}

void DialogCore::EnableUpdate(bool enabled) {
    EnableUpdateButton(enabled);
}

void DialogCore::EnableUpdateButton(bool enabled) {
    m_bUpdateEnabled = enabled;
    EnableControl(DialogControl::kUpdateButton, enabled);
}

DialogControl DialogCore::FirstFocus() const {
    for (const dlg::ControlDescription& control : dlg::kUpdateDialog.controls) {
        if (!dlg::Has(control.style, dlg::kWsTabstop)) continue;
        if (control.id == IDC_UPDATE_BUTTON && !m_bUpdateEnabled) continue;
        return static_cast<DialogControl>(control.id);
    }
    return DialogControl::kDeviceVersionEdit;
}

DialogCore::KeyAction DialogCore::OnDialogKey(DialogKey key,
                                             std::optional<DialogControl> focus) const {
    if (key == DialogKey::kEscape) return KeyAction::kEndCancel;
    if (focus != DialogControl::kUpdateButton) return KeyAction::kEndOk;
    return m_bUpdateEnabled ? KeyAction::kPressUpdate : KeyAction::kNone;
}

void DialogCore::ShowMessage(const std::string& text, const std::string& caption) {
    // The box stops the update's steps; the bar shows where they stopped.
    PaintDueProgress();
    ShowMessageBox(text, caption);
}

}  // namespace qv
