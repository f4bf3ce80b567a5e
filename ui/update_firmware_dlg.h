// The main window: the unit found on the bus, the release the program
// carries, the Update button and the progress of an update.
//
// The dialog owns the device link's users: the device monitor (its own
// thread, which reaches the controls only through queued calls) and, for
// the time of one click, the update procedure, which runs synchronously on
// the UI thread. The dialog is the view of both.
#pragma once

#include <QDialog>
#include <QIcon>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/device_link.h"
#include "ui/dialog_units.h"
#include "ui/monitor_clock.h"
#include "ui/monitor_view.h"
#include "update/update_view.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qv {
class DeviceMonitor;
class HotplugSource;
class QueuedMonitorView;
class SleepInhibitor;
class TerminationHold;
}  // namespace qv

class CUpdateFirmwareDlg : public QDialog, public qv::UpdateView, public qv::MonitorView {
    Q_OBJECT

public:
    // The Update handler's pause between telling the monitor to keep away
    // and touching the unit: a keep-alive already under way ends within it.
    static constexpr std::chrono::milliseconds kBusyPauseMs{100};

    // The program passes a link on hidapi; tests and the demo one on a
    // simulated unit, and tests a clock of their own for the monitor. The
    // hotplug events (udev's, the simulated bus's) cut the monitor's waits
    // short; without them it runs on its rhythm alone.
    explicit CUpdateFirmwareDlg(std::shared_ptr<qv::DeviceLink> link,
                                std::shared_ptr<qv::MonitorClock> clock = qv::MakeRealClock(),
                                std::shared_ptr<qv::HotplugSource> hotplug = nullptr,
                                QWidget* parent = nullptr);
    ~CUpdateFirmwareDlg() override;

    // Showing the window for the first time initialises it (OnInitDialog);
    // every way of ending it passes through done(), which stops the monitor
    // before the window goes away.
    void setVisible(bool visible) override;
    void done(int result) override;

    bool MonitorRunning() const;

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
    qv::DialogBaseUnits BaseUnits() const { return m_units; }

    // The update's view. SetDeviceVersionText and SetProgressPos serve the
    // monitor's view too; all of these run on the UI thread.
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    void SetProgressRange(int low, int high) override;
    void SetProgressStep(int step) override;
    void SetProgressPos(int pos) override;
    void StepProgress() override;
    void SetDeviceVersionText(const std::string& text) override;
    void ShowMessage(const std::string& text, const std::string& caption) override;
    bool IsShiftDown(ShiftKey key) override;
    void DeviceWorkEnded() override;

    // The rest of the monitor's view.
    void SetDeviceText(const std::string& text) override;
    void EnableUpdate(bool enabled) override;

protected:
    bool OnInitDialog();
    void OnBnClickedUpdate();
    void OnClose();
    void OnEnChangeDevice() {}
    void OnAbout();

    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void CreateControls();
    void StopMonitor();
    void LetGoOfUnit();
    void UpdateFoundUnit();
    void HoldOffInterruptions();
    void ForgetUnit();
    void PaintProgressWhenDue();
    void PaintDueProgress();
    bool FillMoved() const;

    const std::shared_ptr<qv::DeviceLink> m_link;
    const std::shared_ptr<qv::MonitorClock> m_clock;
    const std::shared_ptr<qv::HotplugSource> m_hotplug;
    std::shared_ptr<qv::QueuedMonitorView> m_monitorView;
    std::unique_ptr<qv::DeviceMonitor> m_monitor;
    bool m_bInitialised = false;  // OnInitDialog has run for the current showing

    qv::DialogBaseUnits m_units;
    QPushButton* m_updateButton = nullptr;
    QLineEdit* m_editDevice = nullptr;
    QLineEdit* m_editDeviceVersion = nullptr;
    QLineEdit* m_editFileVersion = nullptr;
    QProgressBar* m_progress = nullptr;
    std::string m_strText;  // the UI thread's scratch text for versions
    QIcon m_hIcon;
    static constexpr int kDefaultProgressStep = 10;  // until an update sets its own
    int m_nProgressStep = kDefaultProgressStep;
    int m_nWaitCursors = 0;  // wait cursors shown and not yet ended
    FrameClock m_frameClock = [] { return std::chrono::steady_clock::now(); };
    // When the bar was last painted, by the pacing or by the event loop.
    std::optional<std::chrono::steady_clock::time_point> m_lastProgressPaint;
    bool m_bProgressPaintDue = false;  // a change of the bar waits for its frame
    int m_nLastPaintedValue = 0;       // the bar's value at its last paint
    // Set from the click until the update's final box is dismissed: a second
    // press meanwhile (a queued key, an accessibility client's press action)
    // would wait for the link lock this very thread holds.
    bool m_bUpdating = false;
    // Held while the update works on the unit, released before its final box.
    std::unique_ptr<qv::SleepInhibitor> m_noSleep;
    std::unique_ptr<qv::TerminationHold> m_noTermination;
};
