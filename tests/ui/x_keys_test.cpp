// The Qt window on an X server (Xvfb, started by the test's registration),
// given real key events: the X server's test extension types them as a
// keyboard would, from a connection of its own, and they reach the window
// through the server like any user's.
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <thread>

#include "tests/ui/window_fixture.h"
#include "tests/ui/x_keyboard.h"

namespace qv::test {
namespace {

// Writes of an update: well past this it is mid-way, and far from its end.
constexpr std::size_t kMidUpdateWrites = 200;
constexpr std::size_t kUpdateWrites = 900;
// How long the box is watched for keys that should not reach it.
constexpr int kBoxWatchMs = 600;

// The update runs on the window's thread, and keys typed meanwhile wait
// until it is done. None of them reaches the result box, which stays up until
// a key given once it shows; the window stays too.
TEST_F(WindowTest, KeysTypedMidUpdateLeaveTheResultBoxUp) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"))
        << "these cases need an X server";
    struct Case {
        const char* what;
        XKeyboard::Key key;
    };
    const Case cases[] = {{"Escape", XKeyboard::Key::kEscape},
                          {"Return", XKeyboard::Key::kReturn},
                          {"space", XKeyboard::Key::kSpace}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // An update at a real link's pace lasts a second or more.
        unit->SetFrameTiming(true);
        Open();
        ASSERT_TRUE(WaitForAttached());
        dlg->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        UpdateButton()->setFocus(Qt::TabFocusReason);

        XKeyboard keyboard;
        ASSERT_TRUE(keyboard.Ready()) << "no X test extension";
        std::atomic<bool> typedMidUpdate{false};
        qv::StopThread typist([&](qv::StopToken stop) {
            while (!stop.stop_requested() && unit->WriteCount() < kMidUpdateWrites) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (stop.stop_requested()) return;
            keyboard.Press(c.key);
            keyboard.Press(c.key);
            typedMidUpdate = unit->WriteCount() < kUpdateWrites;
        });

        QPointer<QWidget> box;
        bool shown = false;
        bool stayed = false;
        QTimer watch;
        watch.setSingleShot(true);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            stayed = box && box->isVisible();
            if (auto* mb = qobject_cast<QMessageBox*>(box.data())) {
                keyboard.Press(XKeyboard::Key::kReturn);  // given now, it closes the box
                EXPECT_TRUE(
                    QTest::qWaitFor([&] { return box.isNull() || !mb->isVisible(); }, kWaitMs))
                    << "a key given once it showed did not close it";
            }
        });
        ModalCatcher boxes([&](QWidget* modal) {
            box = modal;
            shown = true;
            watch.start(kBoxWatchMs);
        });
        ClickUpdate();
        typist.request_stop();
        typist.join();
        EXPECT_TRUE(typedMidUpdate) << "the keys came too late to test anything";
        EXPECT_TRUE(shown) << "no result box";
        EXPECT_TRUE(stayed) << "the box went with keys typed before it showed";
        EXPECT_TRUE(dlg->isVisible()) << "the window went with keys typed mid-update";
        TearDown();
    }
}

}  // namespace
}  // namespace qv::test
