// The window never writes a unit it does not show, never runs two updates at
// once, and lets nothing outside cut an update short.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "device/hid_report.h"
#include "device/standard_streams.h"
#include "device/stop.h"
#include "tests/support/looks_real_bus.h"
#include "tests/ui/window_fixture.h"
#include "update/firmware_release.h"
#include "update/release_guard.h"
#include "update/termination_hold.h"
#include "update/update_procedure.h"

namespace qv::test {
namespace {

const char kDevice[] = "IDC_DEVICE_EDIT";
const char kDeviceVersion[] = "IDC_DEVICE_VERSION_EDIT";
const QString kSuccessText =
    QStringLiteral("Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115");
const QString kChangedText = QString::fromLatin1(kDeviceChangedText);

// Writes that reached `unit` from this thread, the UI thread: the update's.
// The monitor's identification and keep-alives come from its own thread.
std::size_t UpdateWrites(const sim::SimulatedUnit& unit) {
    const auto ui = std::this_thread::get_id();
    std::size_t n = 0;
    for (const sim::TraceEntry& e : unit.Trace()) {
        n += e.kind == sim::TraceEntry::Kind::kWrite && e.thread == ui;
    }
    return n;
}

// Units on nodes of the test's choosing; the one shown first is on hidraw4.
class WindowSafety : public WindowTest {
public:
    void SetUp() override {
        WindowTest::SetUp();
        bus = std::make_shared<sim::SimBus>();
        bus->Add("/dev/hidraw0", 0x046D, 0xC52B);  // some other device
        bus->Add("/dev/hidraw4", 0x0079, 0x1836, unit);
    }

    std::shared_ptr<sim::SimulatedUnit> MakeUnit(std::uint16_t type, std::uint16_t version) {
        auto u = std::make_shared<sim::SimulatedUnit>(type, version);
        u->SetVersionAfterUpdate(0x0115);
        return u;
    }

    bool WaitForFields(const QString& device, const QString& version, bool updateEnabled) {
        return QTest::qWaitFor(
            [&] {
                return Text(kDevice) == device && Text(kDeviceVersion) == version &&
                       UpdateButton()->isEnabled() == updateEnabled;
            },
            kWaitMs);
    }

    std::vector<ShownBox> ClickAndCatch() {
        ModalCatcher boxes;
        ClickUpdate();
        return boxes.Boxes();
    }
};

TEST_F(WindowSafety, AnotherUnitOnALaterNodeIsLeftAlone) {
    auto later = MakeUnit(0x002C, 0x0111);
    Open();
    ASSERT_TRUE(WaitForFields(QStringLiteral("Quorvel Update"), QStringLiteral("V1.10"), true));
    bus->Add("/dev/hidraw7", 0x0079, 0x1836, later);

    const std::vector<ShownBox> boxes = ClickAndCatch();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kSuccessText);
    EXPECT_EQ(UpdateWrites(*unit), 987u);
    EXPECT_EQ(UpdateWrites(*later), 0u);
    EXPECT_EQ(bus->OpenCount("/dev/hidraw7"), 0u);
}

TEST_F(WindowSafety, AUnitOnAnEarlierNodeStopsTheUpdateUntilTheWindowShowsIt) {
    auto earlier = MakeUnit(0x002C, 0x0111);
    Open();
    ASSERT_TRUE(WaitForFields(QStringLiteral("Quorvel Update"), QStringLiteral("V1.10"), true));
    bus->Add("/dev/hidraw3", 0x0079, 0x1836, earlier);

    // The shown unit is no longer the first match: nothing is written, the
    // window lets go of what it showed...
    std::vector<ShownBox> boxes = ClickAndCatch();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].text, kChangedText);
    EXPECT_EQ(UpdateWrites(*unit), 0u);
    EXPECT_EQ(UpdateWrites(*earlier), 0u);
    EXPECT_EQ(Progress()->value(), 0);

    // ...and shows what is really first now; only that one is then updated.
    ASSERT_TRUE(WaitForFields(QStringLiteral("Quorvel Update"), QStringLiteral("V1.11"), true));
    boxes = ClickAndCatch();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kSuccessText);
    EXPECT_EQ(UpdateWrites(*earlier), 987u);
    EXPECT_EQ(UpdateWrites(*unit), 0u);
}

TEST_F(WindowSafety, ADeviceOfAnotherTypeAppearingFirstIsNeverWritten) {
    auto stranger = MakeUnit(0x002D, 0x0100);
    Open();
    ASSERT_TRUE(WaitForFields(QStringLiteral("Quorvel Update"), QStringLiteral("V1.10"), true));
    bus->Add("/dev/hidraw1", 0x0079, 0x1836, stranger);

    const std::vector<ShownBox> boxes = ClickAndCatch();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].text, kChangedText);
    EXPECT_EQ(UpdateWrites(*unit), 0u);
    EXPECT_EQ(UpdateWrites(*stranger), 0u);
    // The window then shows the device that really comes first, and keeps
    // Update disabled for it.
    ASSERT_TRUE(WaitForFields(QStringLiteral("Unknown device !"), QString(), false));
    QTest::qWait(50);
    EXPECT_FALSE(UpdateButton()->isEnabled());
}

TEST_F(WindowSafety, ANodeReusedByAnotherUnitBeforeTheMonitorNoticedIsNotWritten) {
    auto successor = MakeUnit(0x002C, 0x0111);
    Open();
    ASSERT_TRUE(WaitForFields(QStringLiteral("Quorvel Update"), QStringLiteral("V1.10"), true));
    // The monitor has not probed since: the window still shows the first
    // unit when the other one takes over its node.
    clock->Hold();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->Parked(); }, kWaitMs));
    unit->Unplug();
    bus->Add("/dev/hidraw4", 0x0079, 0x1836, successor);

    const std::vector<ShownBox> boxes = ClickAndCatch();
    clock->Release();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kChangedText);
    EXPECT_EQ(UpdateWrites(*successor), 0u);
    ASSERT_TRUE(WaitForFields(QStringLiteral("Quorvel Update"), QStringLiteral("V1.11"), true));
}

TEST_F(WindowSafety, PressingUpdateWhileTheResultBoxIsOpenDoesNothing) {
    Open();
    ASSERT_TRUE(WaitForAttached());
    // An accessibility client presses the button while the box is up; the
    // press is delivered from the box's own event loop. A second update
    // entered from there would wait for the link this thread holds, for good.
    qv::StopSource finished;
    std::jthread watchdog([stop = finished.get_token()] {
        std::mutex m;
        qv::StopCondition cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; }) &&
            !stop.stop_requested()) {
            std::fputs("the press during the result box hung the window\n", stderr);
            std::abort();
        }
    });
    std::size_t writesBeforePress = 0;
    ModalCatcher boxes([&](QWidget* box) {
        writesBeforePress = UpdateWrites(*unit);
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(UpdateButton());
        ASSERT_NE(button, nullptr);
        ASSERT_NE(button->actionInterface(), nullptr);
        // The press is animated: it lands a moment later, however busy the
        // machine is.
        int clicks = 0;
        const QMetaObject::Connection counting =
            QObject::connect(UpdateButton(), &QAbstractButton::clicked, [&clicks] { ++clicks; });
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_TRUE(QTest::qWaitFor([&] { return clicks > 0; }, kWaitMs)) << "no press landed";
        QObject::disconnect(counting);
        boxes.CloseWithOk(box);
    });
    ClickUpdate();
    finished.request_stop();
    ASSERT_EQ(boxes.Boxes().size(), 1u) << "the press started a second update";
    EXPECT_EQ(boxes.Boxes()[0].text, kSuccessText);
    EXPECT_EQ(writesBeforePress, 987u);
    EXPECT_EQ(UpdateWrites(*unit), 987u);
    // A later press is an update again, and the window still closes.
    const std::vector<ShownBox> again = ClickAndCatch();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, kSuccessText);
    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(dlg->MonitorRunning());
}

TEST_F(WindowSafety, OnABusThatMayBeRealHardwareTheTestImageIsRefused) {
    if (!kReleaseIsTestImage) GTEST_SKIP() << "this build carries a firmware release";
    unsetenv(kAllowTestReleaseVariable);
    link = std::make_shared<DeviceLink>(std::make_shared<test::LooksRealBus>(bus));
    dlg = std::make_unique<CUpdateFirmwareDlg>(link, clock);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    ASSERT_TRUE(WaitForFields(QStringLiteral("Quorvel Update"), QStringLiteral("V1.10"), true));
    const std::vector<ShownBox> boxes = ClickAndCatch();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].text, QString::fromLatin1(kTestImageRefusedText));
    EXPECT_EQ(UpdateWrites(*unit), 0u);
}

// The window as the program uses it, with a look at the unit just before a
// held signal may end the program (the first time the update's device work
// ends, before its closing box), said where the test reads it.
class ReportingDlg final : public CUpdateFirmwareDlg {
public:
    using CUpdateFirmwareDlg::CUpdateFirmwareDlg;
    void DeviceWorkEnded() override {
        if (unit != nullptr) {
            const std::string line = "writes " + std::to_string(UpdateWrites(*unit)) + "\n";
            const ssize_t written = write(report, line.data(), line.size());
            (void)written;
            unit = nullptr;
        }
        CUpdateFirmwareDlg::DeviceWorkEnded();
    }
    sim::SimulatedUnit* unit = nullptr;
    int report = STDERR_FILENO;
};

// A termination signal comes in the middle of an update's pages; stderr is
// the test's, or a pipe whose reader has gone (`2>&1 | tee log` after a
// Ctrl+C in that terminal), and the signal may have been ignored since the
// program started (nohup).
struct SignalMidUpdate {
    int signal;
    bool readerGone;
    bool ignored;
};

TEST_F(WindowSafety, ATerminationSignalMidUpdateIsHeldUntilTheUnitIsDone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string kNotice = kTerminationHeldNotice;
    for (const SignalMidUpdate& c :
         {SignalMidUpdate{SIGTERM, false, false}, SignalMidUpdate{SIGINT, true, false},
          SignalMidUpdate{SIGHUP, false, true}, SignalMidUpdate{SIGQUIT, true, true}}) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.readerGone ? ", stderr's reader gone" : "") +
                     (c.ignored ? ", ignored" : ""));
        const auto run = [this, &c] {
            // Only the program's own words are looked at: Qt's warnings of
            // the offscreen platform are not.
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
            const int testStderr = dup(STDERR_FILENO);
            if (c.readerGone) {
                int fds[2];
                if (pipe(fds) != 0) std::exit(4);
                close(fds[0]);
                dup2(fds[1], STDERR_FILENO);
                close(fds[1]);
            }
            if (c.ignored) std::signal(c.signal, SIG_IGN);
            // As every program starts.
            EnsureStandardStreams();
            // At the pace of a real link, so the signal lands mid-update.
            unit->SetFrameTiming(true);
            ReportingDlg& d = Open<ReportingDlg>();
            d.unit = unit.get();
            d.report = testStderr;
            if (!WaitForAttached()) std::exit(3);
            qv::StopThread killer([this, &c](qv::StopToken stop) {
                while (!stop.stop_requested() && unit->WriteCount() < 400) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                kill(getpid(), c.signal);
            });
            const std::vector<ShownBox> boxes = ClickAndCatch();
            const std::string line =
                "box " + (boxes.empty() ? std::string("none") : boxes[0].caption.toStdString()) +
                "\n";
            const ssize_t written = write(testStderr, line.data(), line.size());
            (void)written;
            std::exit(0);
        };
        if (c.ignored) {
            // Neither held nor told: the update and its box go on as ever.
            EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^writes 987\nbox OK\n$");
        } else if (c.readerGone) {
            // The notice goes nowhere, and ends nothing.
            EXPECT_EXIT(run(), ::testing::KilledBySignal(c.signal), "^writes 987\n$");
        } else {
            EXPECT_EXIT(run(), ::testing::KilledBySignal(c.signal),
                        "^" + kNotice + "(.*\n)?writes 987\n$");
        }
    }
}

}  // namespace
}  // namespace qv::test
