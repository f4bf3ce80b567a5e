// The program's window on the real stack: hidapi, udev and a hidraw node
// with a simulated unit behind it. The monitor finds the unit by itself, a
// click on Update runs the whole update, and the result box reports it. The
// unit the window shows is the window's alone, and an update goes only to
// the very device the window identified.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/update_sequence.h"
#include "tests/ui/ui_test_support.h"
#include "ui/device_monitor.h"
#include "ui/update_firmware_dlg.h"
#include "update/firmware_release.h"
#include "update/update_procedure.h"
#ifdef QV_CLI_PROGRAM
#include "tests/e2e/cli_program.h"
#endif

namespace qv::e2e {
namespace {

using test::GateClock;
using test::ModalCatcher;
using test::ShownBox;

// A bound on waiting for the monitor's own rhythm (a probe a second), not a
// timing under test.
constexpr int kAttachWaitMs = 10000;
const char kDevice[] = "IDC_DEVICE_EDIT";
const char kDeviceVersion[] = "IDC_DEVICE_VERSION_EDIT";

class WindowEndToEnd : public EndToEnd {
protected:
    std::shared_ptr<sim::SimulatedUnit> Unit(int node, std::uint16_t version) {
        auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, version);
        unit->SetVersionAfterUpdate(0x0115);
        AddUnit(node, unit);
        return unit;
    }

    void Open(std::shared_ptr<MonitorClock> clock = MakeRealClock()) {
        dlg = std::make_unique<CUpdateFirmwareDlg>(
            std::make_shared<DeviceLink>(std::make_shared<HidapiBus>()), std::move(clock));
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    }

    QPushButton* UpdateButton() const {
        return dlg->findChild<QPushButton*>(QStringLiteral("IDC_UPDATE_BUTTON"));
    }
    std::string Text(const char* name) const {
        return dlg->findChild<QLineEdit*>(QLatin1String(name))->text().toStdString();
    }

    // Until the window shows a unit of that version with Update enabled.
    bool WaitForUnit(const std::string& version) {
        return QTest::qWaitFor(
            [&] {
                return UpdateButton()->isEnabled() && Text(kDevice) == kIdentifiedUnitText &&
                       Text(kDeviceVersion) == version;
            },
            kAttachWaitMs);
    }

    // A click on Update; the boxes it brings up, each dismissed with OK.
    std::vector<ShownBox> ClickUpdate() {
        ModalCatcher boxes;
        QTest::mouseClick(dlg->windowHandle(), Qt::LeftButton, {},
                          UpdateButton()->geometry().center());
        return boxes.Boxes();
    }

    std::unique_ptr<CUpdateFirmwareDlg> dlg;
};

// Everything but the first write, an identification, is a keep-alive.
bool OnlyIdentifiedAndKeptAlive(const sim::SimulatedUnit& unit) {
    const std::string kinds = WrittenKinds(unit);
    return !kinds.empty() && kinds[0] == 'I' &&
           kinds.find_first_not_of('K', 1) == std::string::npos;
}

TEST_F(WindowEndToEnd, TheWindowFindsTheUnitAndUpdatesIt) {
    AddDecoys();
    auto unit = Unit(2, 0x0110);
    Open();
    ASSERT_TRUE(WaitForUnit("V1.10")) << "the monitor never found the unit behind /dev/hidraw2";
    EXPECT_EQ(rig->OpenCount(0) + rig->OpenCount(1), 0u);

    const std::vector<ShownBox> boxes = ClickUpdate();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption.toStdString(), "OK");
    EXPECT_EQ(boxes[0].text.toStdString(), UpdateOkText());
    EXPECT_EQ(Text(kDeviceVersion), "V1.15");
    for (std::size_t page = 0; page < kMainPageCount; ++page) {
        EXPECT_TRUE(unit->PageCommitted(page)) << page;
    }
    EXPECT_FALSE(unit->SawInterleave());
    dlg->close();
    EXPECT_FALSE(dlg->MonitorRunning());
}

// The kernel gives a unit plugged in where another was pulled the same node
// and a HID device of its own. Between the window's identification and the
// click, the monitor keeps still, so the window still shows the unit that
// has gone: the click must not write the one that came.
TEST_F(WindowEndToEnd, AUnitThatTookTheShownUnitsNodeIsNotWritten) {
    auto shown = Unit(2, 0x0110);
    auto clock = std::make_shared<GateClock>();
    Open(clock);
    ASSERT_TRUE(WaitForUnit("V1.10"));
    clock->Hold();
    ASSERT_TRUE(QTest::qWaitFor([&] { return clock->Parked(); }, kAttachWaitMs));
    ASSERT_TRUE(rig->Unplug(2));
    auto successor = Unit(2, 0x0111);
    const std::size_t shownWrites = shown->WriteCount();

    const std::vector<ShownBox> boxes = ClickUpdate();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption.toStdString(), "Error");
    EXPECT_EQ(boxes[0].text.toStdString(), kDeviceChangedText);
    EXPECT_EQ(successor->WriteCount(), 0u);
    EXPECT_EQ(shown->WriteCount(), shownWrites);
    // The window has forgotten the unit it showed...
    EXPECT_EQ(Text(kDevice), "");
    EXPECT_EQ(Text(kDeviceVersion), "");
    EXPECT_FALSE(UpdateButton()->isEnabled());

    // ...and shows the one that is there once the monitor has found it.
    clock->Release();
    ASSERT_TRUE(WaitForUnit("V1.11"));
    EXPECT_TRUE(OnlyIdentifiedAndKeptAlive(*successor)) << WrittenKinds(*successor);
    dlg->close();
}

#ifdef QV_CLI_PROGRAM
// While the window shows a unit, the command line on the same machine finds
// it in use and writes nothing between the window's keep-alives; once the
// window is closed the unit is free, and an update then gets it alone.
TEST_F(WindowEndToEnd, TheUnitTheWindowShowsIsTheWindowsAloneUntilItCloses) {
    const std::string node = HidrawRig::DevPath(2);
    auto unit = Unit(2, 0x0110);
    Open();
    ASSERT_TRUE(WaitForUnit("V1.10"));

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"update"},
          std::vector<std::string>{"update", "--device", node}}) {
        Program refused(args);
        EXPECT_EQ(refused.ExitCode(), 3) << refused.Err();
        EXPECT_EQ(refused.OutLines(), std::vector<std::string>{InUseLine(node)});
    }
    Program list({"list"});
    EXPECT_EQ(list.ExitCode(), 0) << list.Err();
    ASSERT_EQ(list.OutLines().size(), 1u) << list.Out();
    EXPECT_EQ(list.OutLines()[0].rfind(node, 0), 0u);
    EXPECT_NE(list.OutLines()[0].find("in use by another program"), std::string::npos)
        << list.Out();
    EXPECT_TRUE(OnlyIdentifiedAndKeptAlive(*unit)) << WrittenKinds(*unit);
    EXPECT_TRUE(UpdateButton()->isEnabled());

    dlg->close();
    unit->ClearTrace();
    Program update({"update"});
    EXPECT_EQ(update.ExitCode(), 0) << update.Err();
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
}
#endif

#if defined(QV_WINDOW_PROGRAM) && defined(QV_CLI_PROGRAM)
// Whether the running process `pid` ignores SIGPIPE, as its status says;
// nullopt once it has gone.
std::optional<bool> IgnoresBrokenPipes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) != 0) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return ((mask >> (SIGPIPE - 1)) & 1) != 0;
    }
    return std::nullopt;
}

// Every program, started as a desktop or a terminal starts it (SIGPIPE at
// its default), ignores SIGPIPE once it runs: output into a pipe whose
// reader has gone must not end it in the middle of a page.
TEST_F(WindowEndToEnd, EveryProgramIgnoresABrokenPipe) {
    const std::vector<std::vector<std::string>> programs = {
        {QV_WINDOW_PROGRAM}, {QV_DEMO_PROGRAM}, {QV_CLI_PROGRAM, "update", "--wait=60"}};
    for (std::vector<std::string> args : programs) {
        SCOPED_TRACE(args[0]);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGPIPE, SIG_DFL);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // A bound on a program that never gets going, not a timing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::optional<bool> ignores = false;
        while (ignores == false && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ignores = IgnoresBrokenPipes(pid);
        }
        EXPECT_EQ(ignores, std::optional<bool>(true));
        qv::test::KillAndReap(pid);
    }
}
#endif

}  // namespace
}  // namespace qv::e2e
