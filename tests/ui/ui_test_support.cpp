/*
 * Provides shared pieces for the window tests. GateClock either lets each wait end after 1 ms or,
 * once held, parks the monitor until Release or a stop. ModalCatcher polls every 5 ms on the UI
 * thread for the active modal widget and passes each new one to its handler once. The default
 * handler records the box and presses OK. QtEnvironment creates one QApplication before any test
 * runs and deletes it after all of them.
 */
#include "tests/ui/ui_test_support.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::test {

bool GateClock::WaitFor(std::chrono::milliseconds /*duration*/, qv::StopToken stop) {
    std::unique_lock lock(m_mutex);
    if (!m_held) {
        // The predicate is always false, so the wait ends only at 1 ms or on a stop; the requested
        // duration is ignored.
        m_changed.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
        return !stop.stop_requested();
    }
    // Set while holding the mutex, just before the wait releases it, so Parked() turns true only
    // as the monitor enters the held wait.
    m_parked.store(true);
    m_changed.wait(lock, stop, [this] { return !m_held; });
    m_parked.store(false);
    return !stop.stop_requested();
}

void GateClock::Hold() {
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void GateClock::Release() {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    // Notified after the mutex is released; each waiter rechecks m_held itself.
    m_changed.notify_all();
}

ModalCatcher::ModalCatcher() : ModalCatcher([this](QWidget* w) { CloseWithOk(w); }) {}

ModalCatcher::ModalCatcher(Handler handler) : m_handler(std::move(handler)), m_timer(new QTimer) {
    m_timer->setInterval(5);
    QObject::connect(m_timer, &QTimer::timeout, [this] { Poll(); });
    m_timer->start();
}

ModalCatcher::~ModalCatcher() {
    delete m_timer;
}

void ModalCatcher::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // m_last keeps one widget from being handled again on each later tick while it stays open.
    if (modal == nullptr || modal == m_last || !modal->isVisible()) return;
    m_last = modal;
    m_handler(modal);
}

void ModalCatcher::CloseWithOk(QWidget* modal) {
    ShownBox box{modal->windowTitle(), QString(),
                 QString::fromLatin1(modal->metaObject()->className())};
    // A message box must have no icon and exactly one button reading OK once the mnemonic
    // ampersand is removed. It is recorded before the click, which closes it.
    if (auto* mb = qobject_cast<QMessageBox*>(modal)) {
        box.text = mb->text();
        EXPECT_EQ(mb->icon(), QMessageBox::NoIcon);
        const QList<QAbstractButton*> buttons = mb->buttons();
        EXPECT_EQ(buttons.size(), 1);
        for (QAbstractButton* b : buttons) {
            EXPECT_EQ(b->text().remove(QLatin1Char('&')), QStringLiteral("OK"));
            EXPECT_TRUE(b->icon().isNull()) << "the OK button carries an icon";
        }
        m_boxes.push_back(box);
        if (!buttons.isEmpty()) buttons.front()->click();
        return;
    }
    // Other modals are recorded with empty text and accepted if they are dialogs.
    m_boxes.push_back(box);
    if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->accept();
}

namespace {

// One QApplication for every test of the program.
class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        // Static because QApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        // No display needed; a run may still choose another platform.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#ifndef _WIN32
        // Without a runtime folder (a root shell, a CI job) Qt says so on
        // stderr, which the death tests read: the folder Qt would fall back
        // to, made as Qt wants it.
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
            const std::string dir = "/tmp/runtime-" + std::to_string(getuid());
            mkdir(dir.c_str(), 0700);
            qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir));
        }
#endif
        m_app = new QApplication(argc, argv);
    }
    void TearDown() override {
        delete m_app;
        m_app = nullptr;
    }

private:
    QApplication* m_app = nullptr;
};

// Registering during static initialisation makes gtest run this SetUp before any test creates a
// widget.
[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
}  // namespace qv::test
