// The main window on Linux: the unit found on the bus, the release the
// program carries, the Update button and the progress of an update, as Qt
// widgets laid out from the description of template 102
// (ui/dialog_description.h).
//
// What the window does is the dialog core's (ui/dialog_core.h); this class
// lays the controls out, carries the core's control operations out on them,
// and hands it the window's events.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QMetaObject>
#include <memory>
#include <string>

#include "device/device_link.h"
#include "ui/dialog_core.h"
#include "ui/dialog_units.h"
#include "ui/monitor_clock.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

class CUpdateFirmwareDlg : public QDialog, public qv::DialogCore {
    Q_OBJECT

public:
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
    // before the window goes away: the close box and Alt+F4 too, which
    // QDialog turns into a rejection.
    void setVisible(bool visible) override;
    // Runs the window modally until it ends; QDialog::Accepted or Rejected.
    int DoModal() { return exec(); }
    void done(int result) override;

    qv::DialogBaseUnits BaseUnits() const { return m_units; }

    // Qt does not tell the left and right Shift keys apart.
    bool IsShiftDown(ShiftKey key) override;

protected:
    bool OnInitDialog();
    void OnEnChangeDevice() {}
    void OnAbout();

    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

    // The core's control operations.
    void SetControlText(qv::DialogControl control, const std::string& text) override;
    void EnableControl(qv::DialogControl control, bool enabled) override;
    void SetProgressBar(int low, int high, int pos) override;
    ProgressBarState ProgressBar() const override;
    void PaintProgressBar() override;
    int ProgressChunkPx() const override;
    int ProgressWidthPx() const override;
    void ShowWaitCursor() override;
    void RestoreCursor() override;
    void ShowMessageBox(const std::string& text, const std::string& caption) override;

private:
    void CreateControls();
    QWidget* Control(qv::DialogControl control) const;
    QLineEdit* Edit(qv::DialogControl control) const;

    bool m_bInitialised = false;  // OnInitDialog has run for the current showing

    qv::DialogBaseUnits m_units;
    QPushButton* m_updateButton = nullptr;
    QLineEdit* m_editDevice = nullptr;
    QLineEdit* m_editDeviceVersion = nullptr;
    QLineEdit* m_editFileVersion = nullptr;
    QProgressBar* m_progress = nullptr;
    QIcon m_hIcon;
    // Last: ends first, while the rest of the window is still whole. The
    // monitor's calls are queued to this window; Qt drops them should the
    // window go first.
    MonitorHold m_monitorHold{*this, [this] {
        QMetaObject::invokeMethod(this, [this] { RunMonitorCalls(); }, Qt::QueuedConnection);
    }};
};
