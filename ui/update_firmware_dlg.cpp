#include "ui/update_firmware_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "device/format_version.h"
#include "ui/about_dlg.h"
#include "ui/app_icon.h"
#include "ui/device_monitor.h"
#include "ui/queued_monitor_view.h"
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

namespace {

// The window's client area, in dialog units.
constexpr int kDialogWidthDlu = 215;
constexpr int kDialogHeightDlu = 184;

constexpr const char* kCaption = "Quorvel Update";
constexpr const char* kAboutMenuText = "&About.";

// What a logind inhibitor lock shows as the reason.
constexpr const char* kNoSleepReason = "Writing firmware to a Quorvel unit";

QLineEdit* MakeReadOnlyEdit(QWidget* parent, const char* name, Qt::Alignment alignment,
                            const QRect& geometry) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setReadOnly(true);
    edit->setAlignment(alignment | Qt::AlignVCenter);
    edit->setGeometry(geometry);
    return edit;
}

QLabel* MakeStatic(QWidget* parent, const char* text, const QRect& geometry) {
    auto* label = new QLabel(QLatin1String(text), parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(geometry);
    return label;
}

// QProgressBar repaints itself at once on every change that moves its
// filled part by a pixel. With its updates off for the change, the value
// still moves (and is announced); turning them on again only queues a paint
// for the next pass of the event loop.
class UnpaintedChange {
public:
    explicit UnpaintedChange(QWidget* widget) : m_widget(widget) {
        m_widget->setUpdatesEnabled(false);
    }
    ~UnpaintedChange() { m_widget->setUpdatesEnabled(true); }
    UnpaintedChange(const UnpaintedChange&) = delete;
    UnpaintedChange& operator=(const UnpaintedChange&) = delete;

private:
    QWidget* m_widget;
};

QGroupBox* MakeGroup(QWidget* parent, const char* title, const QRect& geometry) {
    auto* group = new QGroupBox(QLatin1String(title), parent);
    group->setGeometry(geometry);
    return group;
}

}  // namespace

CUpdateFirmwareDlg::CUpdateFirmwareDlg(std::shared_ptr<qv::DeviceLink> link,
                                       std::shared_ptr<qv::MonitorClock> clock,
                                       std::shared_ptr<qv::HotplugSource> hotplug, QWidget* parent)
    // A window of its own (its own taskbar entry), with a close box but
    // neither a minimise nor a maximise box, and a size the user cannot
    // change.
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      m_link(std::move(link)),
      m_clock(std::move(clock)),
      m_hotplug(std::move(hotplug)),
      m_hIcon(qv::AppIcon()) {
    setObjectName(QStringLiteral("IDD_UPDATE_DIALOG"));
    setWindowTitle(QLatin1String(kCaption));
    setFont(qv::DialogFont());
    m_units = qv::MeasureBaseUnits(font());
    setFixedSize(qv::DialogSize(kDialogWidthDlu, kDialogHeightDlu, m_units));
    CreateControls();
}

CUpdateFirmwareDlg::~CUpdateFirmwareDlg() {
    DeviceWorkEnded();
    StopMonitor();
    m_monitor.reset();
    while (m_nWaitCursors > 0) EndWaitCursor();
}

void CUpdateFirmwareDlg::CreateControls() {
    const qv::DialogBaseUnits& u = m_units;

    m_updateButton = new QPushButton(QStringLiteral("Update"), this);
    m_updateButton->setObjectName(QStringLiteral("IDC_UPDATE_BUTTON"));
    m_updateButton->setGeometry(qv::DialogRect(76, 157, 60, 16, u));
    // Never the default button: Enter in a field ends the dialog instead,
    // and only Enter or Space on the focused button presses it.
    m_updateButton->setAutoDefault(false);
    m_updateButton->setDefault(false);
    m_updateButton->setEnabled(false);
    connect(m_updateButton, &QPushButton::clicked, this, &CUpdateFirmwareDlg::OnBnClickedUpdate);

    QGroupBox* groups[] = {
        MakeGroup(this, "Device Information:", qv::DialogRect(4, 7, 207, 62, u)),
        MakeGroup(this, "File Information:", qv::DialogRect(4, 75, 206, 38, u)),
        nullptr,
    };

    QLabel* deviceVersionLabel =
        MakeStatic(this, "Device Version:", qv::DialogRect(26, 49, 61, 8, u));
    m_editDeviceVersion = MakeReadOnlyEdit(this, "IDC_DEVICE_VERSION_EDIT", Qt::AlignHCenter,
                                           qv::DialogRect(102, 46, 104, 14, u));
    QLabel* fileVersionLabel = MakeStatic(this, "File Version:", qv::DialogRect(25, 94, 55, 8, u));
    m_editFileVersion = MakeReadOnlyEdit(this, "IDC_FILE_VERSION_EDIT", Qt::AlignHCenter,
                                         qv::DialogRect(101, 91, 104, 14, u));
    QLabel* deviceLabel = MakeStatic(this, "Device:", qv::DialogRect(26, 25, 29, 8, u));
    m_editDevice = MakeReadOnlyEdit(this, "IDC_DEVICE_EDIT", Qt::AlignLeft,
                                    qv::DialogRect(65, 20, 141, 14, u));
    // A screen reader names a field after its label (the buddy gives the
    // "labelled by" relation), but would read the label's colon with it.
    const std::pair<QLabel*, QLineEdit*> labelled[] = {
        {deviceVersionLabel, m_editDeviceVersion},
        {fileVersionLabel, m_editFileVersion},
        {deviceLabel, m_editDevice},
    };
    for (const auto& [label, edit] : labelled) {
        label->setBuddy(edit);
        QString name = label->text();
        name.chop(1);
        edit->setAccessibleName(name);
    }
    connect(m_editDevice, &QLineEdit::textChanged, this, [this] { OnEnChangeDevice(); });

    // A field's context menu is its own (Copy, Select All), with the
    // window's entry below it: the focus starts in a field, so this is the
    // menu the Menu key and Shift+F10 open.
    for (QLineEdit* edit : {m_editDeviceVersion, m_editFileVersion, m_editDevice}) {
        edit->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(edit, &QWidget::customContextMenuRequested, this, [this, edit](const QPoint& pos) {
            const std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
            menu->addSeparator();
            QAction* about = menu->addAction(QLatin1String(kAboutMenuText));
            if (menu->exec(edit->mapToGlobal(pos)) == about) OnAbout();
        });
    }

    groups[2] = MakeGroup(this, "Update Progress", qv::DialogRect(3, 120, 208, 59, u));

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("IDC_UPDATE_PROGRESS"));
    m_progress->setGeometry(qv::DialogRect(9, 136, 197, 15, u));
    m_progress->setFocusPolicy(Qt::NoFocus);
    m_progress->setTextVisible(false);
    // Named after the group it sits in, which a screen reader does not
    // connect with it; its value is read through the bar itself.
    m_progress->setAccessibleName(QStringLiteral("Update Progress"));
    m_progress->setRange(0, 100);
    // A fresh QProgressBar stands at "no value" (minimum - 1), not at 0.
    m_progress->setValue(0);
    m_progress->installEventFilter(this);

    // Group boxes are only frames: they sit below the controls they frame
    // (the Update button lies inside the progress group), so that clicks
    // reach those controls.
    for (QGroupBox* group : groups) group->lower();

    setTabOrder(m_updateButton, m_editDeviceVersion);
    setTabOrder(m_editDeviceVersion, m_editFileVersion);
    setTabOrder(m_editFileVersion, m_editDevice);
}

void CUpdateFirmwareDlg::setVisible(bool visible) {
    // Before the window is mapped, so its first picture already shows the
    // carried version.
    if (visible && !m_bInitialised) {
        m_bInitialised = true;
        OnInitDialog();
    }
    QDialog::setVisible(visible);
}

bool CUpdateFirmwareDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);

    // A monitor of an earlier showing has been stopped by done(); its
    // thread may still be finishing, so each showing gets its own.
    m_monitor.reset();
    // A unit left open by an earlier showing was never identified for this
    // one: the new monitor starts by finding it again.
    if (m_link->HasDevice()) {
        const qv::DeviceLink::Lock lock = m_link->Acquire();
        m_link->CloseDevice();
    }
    m_monitorView = std::make_shared<qv::QueuedMonitorView>(this, this);
    m_monitor = std::make_unique<qv::DeviceMonitor>(m_link, m_monitorView, m_clock, m_hotplug);
    m_monitor->Start();

    // Each showing starts from the controls' first state, as a freshly
    // created window would.
    m_updateButton->setEnabled(false);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_nProgressStep = kDefaultProgressStep;
    m_editDevice->setText(QString());
    m_editDeviceVersion->setText(QString());
    m_editFileVersion->setText(
        QString::fromStdString(qv::FormatVersion(m_strText, qv::kFileVersion)));

    // The focus goes to the first tab stop that takes it: the Device
    // Version field, as long as Update is disabled.
    for (QWidget* w :
         {static_cast<QWidget*>(m_updateButton), static_cast<QWidget*>(m_editDeviceVersion),
          static_cast<QWidget*>(m_editFileVersion), static_cast<QWidget*>(m_editDevice)}) {
        if (w->isEnabled()) {
            w->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
    return true;
}

void CUpdateFirmwareDlg::StopMonitor() {
    // Calls the monitor makes from here on are dropped, so it never waits
    // on this window while this window waits for it.
    if (m_monitorView) m_monitorView->Detach();
    if (m_monitor) m_monitor->Stop();
}

bool CUpdateFirmwareDlg::MonitorRunning() const {
    return m_monitor && m_monitor->IsRunning();
}

void CUpdateFirmwareDlg::done(int result) {
    StopMonitor();
    LetGoOfUnit();
    m_bInitialised = false;
    QDialog::done(result);
}

void CUpdateFirmwareDlg::LetGoOfUnit() {
    // The unit is held for this program while the window shows it; once the
    // window is gone another program (the command line) may have it. Not
    // while an update still holds the link on this very thread (the window
    // ended from inside its final box): the port then closes with the link.
    if (m_bUpdating || !m_link->HasDevice()) return;
    const qv::DeviceLink::Lock lock = m_link->Acquire();
    m_link->CloseDevice();
}

void CUpdateFirmwareDlg::OnClose() {
    StopMonitor();
}

void CUpdateFirmwareDlg::closeEvent(QCloseEvent* event) {
    OnClose();
    // Cancels the dialog, through done().
    QDialog::closeEvent(event);
}

void CUpdateFirmwareDlg::OnBnClickedUpdate() {
    // One update at a time: the final box runs an event loop of its own, and
    // whatever presses Update from there is ignored until it is dismissed.
    if (!m_monitor || m_bUpdating) return;
    m_bUpdating = true;
    m_monitor->SetBusy(true);
    // A plain sleep: the update runs on this thread from here on, and
    // handles no input until it ends.
    std::this_thread::sleep_for(kBusyPauseMs);
    {
        qv::DeviceLink::Lock lock = m_link->Acquire();
        if (m_link->FindDevice() == 1) {
            UpdateFoundUnit();
        } else {
            // Nothing to update; only the monitor enables the button again,
            // once it has found and identified a unit.
            m_updateButton->setEnabled(false);
        }
        DeviceWorkEnded();
    }
    m_monitor->SetBusy(false);
    m_bUpdating = false;
}

void CUpdateFirmwareDlg::UpdateFoundUnit() {
    HoldOffInterruptions();
    const qv::UpdateResult result =
        qv::UpdateProcedure(*m_link, *this).RunUpdate(qv::FirmwareImage.data());
    if (result == qv::UpdateResult::kWrongUnit) ForgetUnit();
}

void CUpdateFirmwareDlg::HoldOffInterruptions() {
    // An interrupted flash leaves the unit half-written: no leaving on a
    // signal (one that comes before the first erase leaves the unit alone),
    // and no suspend, shutdown or lid-close sleep, until the update is done
    // with the unit.
    m_noTermination = std::make_unique<qv::TerminationHold>();
#ifdef QV_HAVE_SLEEP_GUARD
    m_noSleep = std::make_unique<qv::SleepInhibitor>(kNoSleepReason);
    // The window has no place for it; whoever started the program from a
    // terminal reads it there.
    const std::string warning = m_noSleep->Warning();
    if (!warning.empty()) qv::WriteToStderrSoon("quorvel-update: " + warning + "\n");
#else
    (void)kNoSleepReason;
#endif
}

void CUpdateFirmwareDlg::DeviceWorkEnded() {
    m_noSleep.reset();
    // Last: a signal held until now may end the program here.
    m_noTermination.reset();
}

void CUpdateFirmwareDlg::ForgetUnit() {
    // The unit the window shows is not the one on the bus now. Forget it, so
    // that the monitor finds and identifies afresh what really is there, and
    // show nothing until it has.
    m_link->CloseDevice();
    m_updateButton->setEnabled(false);
    m_editDevice->setText(QString());
    m_editDeviceVersion->setText(QString());
}

void CUpdateFirmwareDlg::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // The focused Update button takes Enter as a press; anywhere else
        // Enter ends the dialog as OK does.
        if (focusWidget() == m_updateButton) {
            if (m_updateButton->isEnabled()) m_updateButton->click();
        } else {
            accept();
        }
        return;
    }
    if (key == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        // The keyboard's other way to the context menu, next to the Menu key:
        // the focused control gets it first, as a right click would.
        QWidget* target = focusWidget() != nullptr ? focusWidget() : this;
        const QPoint pos = target->rect().center();
        QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, pos, target->mapToGlobal(pos),
                                    event->modifiers());
        QCoreApplication::sendEvent(target, &menuEvent);
        return;
    }
    QDialog::keyPressEvent(event);  // Esc cancels
}

void CUpdateFirmwareDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* about = menu.addAction(QLatin1String(kAboutMenuText));
    if (menu.exec(event->globalPos()) == about) OnAbout();
}

void CUpdateFirmwareDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

void CUpdateFirmwareDlg::BeginWaitCursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ++m_nWaitCursors;
}

void CUpdateFirmwareDlg::EndWaitCursor() {
    if (m_nWaitCursors == 0) return;
    --m_nWaitCursors;
    QApplication::restoreOverrideCursor();
}

void CUpdateFirmwareDlg::SetProgressRange(int low, int high) {
    // QProgressBar drops a position outside the new range to "no value";
    // a progress bar keeps one inside the range.
    const int value = std::clamp(m_progress->value(), low, std::max(low, high));
    if (low == m_progress->minimum() && std::max(low, high) == m_progress->maximum() &&
        value == m_progress->value()) {
        return;
    }
    {
        const UnpaintedChange change(m_progress);
        m_progress->setRange(low, high);
        m_progress->setValue(value);
    }
    PaintProgressWhenDue();
}

void CUpdateFirmwareDlg::SetProgressStep(int step) {
    m_nProgressStep = step;
}

void CUpdateFirmwareDlg::SetProgressPos(int pos) {
    const int value = std::clamp(pos, m_progress->minimum(), m_progress->maximum());
    // setValue() ignores a value outside the range; clamp it as a progress
    // bar does.
    if (value == m_progress->value()) return;
    {
        const UnpaintedChange change(m_progress);
        m_progress->setValue(value);
    }
    PaintProgressWhenDue();
}

void CUpdateFirmwareDlg::PaintProgressWhenDue() {
    // The update runs on this thread and no event loop runs between its
    // pages, so the bar is painted from here, once its frame has come.
    if (m_lastProgressPaint && m_frameClock() - *m_lastProgressPaint < kProgressFrameMs) {
        m_bProgressPaintDue = true;
        return;
    }
    if (!FillMoved()) {
        m_bProgressPaintDue = true;
        return;
    }
    m_progress->repaint();
}

// Whether the fill now reaches a chunk further than at the last paint: the
// least change of the picture. The ends are always shown.
bool CUpdateFirmwareDlg::FillMoved() const {
    const int value = m_progress->value();
    if (value == m_progress->minimum() || value == m_progress->maximum()) return true;
    QStyleOptionProgressBar opt;
    opt.initFrom(m_progress);
    const int chunk =
        m_progress->style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, &opt, m_progress);
    const long long steps = static_cast<long long>(m_progress->maximum()) - m_progress->minimum();
    const long long moved = std::abs(static_cast<long long>(value) - m_nLastPaintedValue);
    return moved * m_progress->width() > chunk * steps;
}

void CUpdateFirmwareDlg::PaintDueProgress() {
    if (m_bProgressPaintDue) m_progress->repaint();
}

bool CUpdateFirmwareDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_progress && event->type() == QEvent::Paint) {
        m_lastProgressPaint = m_frameClock();
        m_nLastPaintedValue = m_progress->value();
        m_bProgressPaintDue = false;
    }
    return QDialog::eventFilter(watched, event);
}

void CUpdateFirmwareDlg::StepProgress() {
    const int low = m_progress->minimum();
    const int high = m_progress->maximum();
    int pos = m_progress->value() + m_nProgressStep;
    // Past the end a stepping progress bar starts over from the beginning.
    if (pos > high && high > low) pos = (pos - low) % (high - low) + low;
    SetProgressPos(pos);
}

void CUpdateFirmwareDlg::SetDeviceVersionText(const std::string& text) {
    m_editDeviceVersion->setText(QString::fromStdString(text));
}

void CUpdateFirmwareDlg::SetDeviceText(const std::string& text) {
    m_editDevice->setText(QString::fromStdString(text));
}

void CUpdateFirmwareDlg::EnableUpdate(bool enabled) {
    m_updateButton->setEnabled(enabled);
}

void CUpdateFirmwareDlg::ShowMessage(const std::string& text, const std::string& caption) {
    // The box stops the update's steps; the bar shows where they stopped.
    PaintDueProgress();
    QMessageBox box(this);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QString::fromStdString(caption));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    // Some styles put an icon on a dialog's OK button; this box has none.
    ok->setIcon(QIcon());
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

bool CUpdateFirmwareDlg::IsShiftDown(ShiftKey /*key*/) {
    // The modifiers of the last input event, the one that pressed Update.
    // Qt does not tell the left and right Shift keys apart, so either side
    // asks the same question.
    return (QGuiApplication::keyboardModifiers() & Qt::ShiftModifier) != 0;
}
