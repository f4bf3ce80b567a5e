#include "ui/update_firmware_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <memory>
#include <utility>

#include "ui/about_dlg.h"
#include "ui/app_icon.h"
#include "ui/dialog_layout.h"

namespace {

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

// The bar paints the ground under it itself. Left to Qt, a bar that does not
// cover all of its rectangle (its corners are round) has the window and the
// group box around it painted again beneath it at each of its paints: twice
// the bar's own work, on the update's thread. The ground is what those
// paint there, rendered once and kept.
class OpaqueProgressBar final : public QProgressBar {
public:
    explicit OpaqueProgressBar(QWidget* parent) : QProgressBar(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    bool event(QEvent* event) override {
        const bool handled = QProgressBar::event(event);
        switch (event->type()) {
            case QEvent::Polish:
                // The style's polish takes the attribute off a bar again.
                setAttribute(Qt::WA_OpaquePaintEvent);
                m_ground = QPixmap();
                break;
            case QEvent::PaletteChange:
            case QEvent::StyleChange:
            case QEvent::Move:
            case QEvent::Resize:
                m_ground = QPixmap();
                break;
            default:
                break;
        }
        return handled;
    }

    void paintEvent(QPaintEvent* event) override {
        if (m_ground.isNull() || m_ground.devicePixelRatio() != devicePixelRatioF()) {
            m_ground = GroundBeneath();
        }
        {
            QPainter painter(this);
            painter.drawPixmap(0, 0, m_ground);
        }
        QProgressBar::paintEvent(event);
    }

private:
    // The window's background and its paint, then every sibling below the
    // bar that reaches under it, as Qt would paint them there.
    QPixmap GroundBeneath() const {
        const qreal dpr = devicePixelRatioF();
        QPixmap ground(size() * dpr);
        ground.setDevicePixelRatio(dpr);
        ground.fill(Qt::transparent);
        QWidget* parent = parentWidget();
        if (parent == nullptr) return ground;
        QPainter painter(&ground);
        parent->render(&painter, -pos(), QRegion(), QWidget::DrawWindowBackground);
        for (QObject* child : parent->children()) {
            auto* sibling = qobject_cast<QWidget*>(child);
            if (sibling == this) break;  // the rest lie above the bar
            if (sibling == nullptr || !sibling->isVisible() || sibling->isWindow() ||
                !sibling->geometry().intersects(geometry())) {
                continue;
            }
            sibling->render(&painter, sibling->pos() - pos(), QRegion(), QWidget::DrawChildren);
        }
        return ground;
    }

    QPixmap m_ground;
};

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
      qv::DialogCore(std::move(link), std::move(clock), std::move(hotplug)),
      m_hIcon(qv::AppIcon()) {
    setObjectName(QStringLiteral("IDD_UPDATE_DIALOG"));
    CreateControls();
}

CUpdateFirmwareDlg::~CUpdateFirmwareDlg() = default;

void CUpdateFirmwareDlg::CreateControls() {
    const qv::DialogLayout layout(
        qv::dlg::kUpdateDialog, this,
        [](const qv::dlg::ControlDescription& control, QWidget* parent) -> QWidget* {
            if (control.controlClass != qv::dlg::ControlClass::kProgress) return nullptr;
            return new OpaqueProgressBar(parent);
        });
    m_units = layout.Units();
    m_updateButton = layout.Control<QPushButton>(IDC_UPDATE_BUTTON);
    m_editDeviceVersion = layout.Control<QLineEdit>(IDC_DEVICE_VERSION_EDIT);
    m_editFileVersion = layout.Control<QLineEdit>(IDC_FILE_VERSION_EDIT);
    m_editDevice = layout.Control<QLineEdit>(IDC_DEVICE_EDIT);
    m_progress = layout.Control<QProgressBar>(IDC_UPDATE_PROGRESS);

    connect(m_updateButton, &QPushButton::clicked, this, [this] { OnBnClickedUpdate(); });
    connect(m_editDevice, &QLineEdit::textChanged, this, [this] { OnEnChangeDevice(); });

    // A field's context menu is its own (Copy, Select All), with the
    // window's entry below it: the focus starts in a field, so this is the
    // menu the Menu key and Shift+F10 open.
    for (QLineEdit* edit : {m_editDeviceVersion, m_editFileVersion, m_editDevice}) {
        edit->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(edit, &QWidget::customContextMenuRequested, this, [this, edit](const QPoint& pos) {
            const std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
            menu->addSeparator();
            QAction* about = menu->addAction(QLatin1String(qv::dlg::kAboutMenuText));
            if (menu->exec(edit->mapToGlobal(pos)) == about) OnAbout();
        });
    }

    // A progress control's own default range; a fresh QProgressBar stands
    // at "no value" (minimum - 1), not at 0.
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->installEventFilter(this);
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
    qv::DialogCore::OnInitDialog();

    Control(FirstFocus())->setFocus(Qt::OtherFocusReason);
    return true;
}

void CUpdateFirmwareDlg::done(int result) {
    OnDialogEnding();
    m_bInitialised = false;
    QDialog::done(result);
}

void CUpdateFirmwareDlg::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        const std::optional<qv::DialogControl> focus =
            focusWidget() == m_updateButton ? std::optional(qv::DialogControl::kUpdateButton)
                                            : std::nullopt;
        switch (OnDialogKey(key == Qt::Key_Escape ? DialogKey::kEscape : DialogKey::kEnter,
                            focus)) {
            case KeyAction::kPressUpdate:
                m_updateButton->click();
                break;
            case KeyAction::kEndOk:
                accept();
                break;
            case KeyAction::kEndCancel:
                reject();
                break;
            case KeyAction::kNone:
                break;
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
    QDialog::keyPressEvent(event);
}

void CUpdateFirmwareDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* about = menu.addAction(QLatin1String(qv::dlg::kAboutMenuText));
    if (menu.exec(event->globalPos()) == about) OnAbout();
}

void CUpdateFirmwareDlg::OnAbout() {
    CAboutDlg about(this);
    about.exec();
}

QWidget* CUpdateFirmwareDlg::Control(qv::DialogControl control) const {
    if (control == qv::DialogControl::kUpdateButton) return m_updateButton;
    return Edit(control);
}

QLineEdit* CUpdateFirmwareDlg::Edit(qv::DialogControl control) const {
    switch (control) {
        case qv::DialogControl::kDeviceEdit:
            return m_editDevice;
        case qv::DialogControl::kDeviceVersionEdit:
            return m_editDeviceVersion;
        case qv::DialogControl::kFileVersionEdit:
            return m_editFileVersion;
        case qv::DialogControl::kUpdateButton:
            break;
    }
    return nullptr;
}

void CUpdateFirmwareDlg::SetControlText(qv::DialogControl control, const std::string& text) {
    if (QLineEdit* edit = Edit(control)) edit->setText(QString::fromStdString(text));
}

void CUpdateFirmwareDlg::EnableControl(qv::DialogControl control, bool enabled) {
    if (control == qv::DialogControl::kUpdateButton) m_updateButton->setEnabled(enabled);
}

void CUpdateFirmwareDlg::ShowWaitCursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void CUpdateFirmwareDlg::RestoreCursor() {
    QApplication::restoreOverrideCursor();
}

void CUpdateFirmwareDlg::SetProgressBar(int low, int high, int pos) {
    const UnpaintedChange change(m_progress);
    m_progress->setRange(low, high);
    m_progress->setValue(pos);
}

qv::DialogCore::ProgressBarState CUpdateFirmwareDlg::ProgressBar() const {
    return {m_progress->minimum(), m_progress->maximum(), m_progress->value()};
}

void CUpdateFirmwareDlg::PaintProgressBar() {
    m_progress->repaint();
}

int CUpdateFirmwareDlg::ProgressChunkPx() const {
    QStyleOptionProgressBar opt;
    opt.initFrom(m_progress);
    return m_progress->style()->pixelMetric(QStyle::PM_ProgressBarChunkWidth, &opt, m_progress);
}

int CUpdateFirmwareDlg::ProgressWidthPx() const {
    return m_progress->width();
}

bool CUpdateFirmwareDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_progress && event->type() == QEvent::Paint) ProgressPainted();
    return QDialog::eventFilter(watched, event);
}

void CUpdateFirmwareDlg::ShowMessageBox(const std::string& text, const std::string& caption) {
    QMessageBox box(this);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QString::fromStdString(caption));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(text));
    // A plain push button: Qt's standard OK button looks its icon up in the
    // style's theme every time one is made (milliseconds between the
    // update's last answer and its result), and this box shows none.
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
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
