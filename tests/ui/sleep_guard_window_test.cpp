// The window's sleep guard around a real update on the simulated unit: the
// system bus is a private dbus-daemon with a stand-in logind on it (or, in
// the last case, no bus at all).
//
// The guard connects afresh for every lock, from DBUS_SYSTEM_BUS_ADDRESS as
// it is then; a process keeps to one choice of system bus all the same, so
// that no test can see another's bus. ctest runs every test in its own.
#include <stdlib.h>

#include <QDBusConnection>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>

#include "tests/packaging/fake_logind_bus.h"
#include "tests/ui/window_fixture.h"
#include "tests/update/update_rig.h"
#include "update/firmware_release.h"

namespace qv::test {
namespace {

const QString kSuccessText =
    QStringLiteral("Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115");

// Which system bus this process has been given; it cannot change once chosen.
enum class SystemBus { kUnchosen, kStandIn, kUnreachable };
SystemBus g_systemBus = SystemBus::kUnchosen;

bool ChooseSystemBus(SystemBus wanted) {
    if (g_systemBus != SystemBus::kUnchosen && g_systemBus != wanted) return false;
    g_systemBus = wanted;
    return true;
}

// The stand-in logind's bus in place of the system bus.
class StandInSystemBus : public FakeLogindBus {
public:
    StandInSystemBus() : FakeLogindBus(QStringLiteral("sleep-guard-window-test")) {}

    // Starts both and points DBUS_SYSTEM_BUS_ADDRESS at the daemon.
    void Start() {
        ASSERT_NO_FATAL_FAILURE(StartBus());
        ASSERT_NO_FATAL_FAILURE(StartLogind("grant"));
        setenv("DBUS_SYSTEM_BUS_ADDRESS", Address().toLocal8Bit().constData(), 1);
    }
};

// The window, with a look at the stand-in at the update's first and last
// steps: the first call of the update is BeginWaitCursor, before anything
// reaches the unit; EndWaitCursor comes once the unit has nothing more to do.
class WatchedDlg final : public CUpdateFirmwareDlg {
public:
    using CUpdateFirmwareDlg::CUpdateFirmwareDlg;

    void BeginWaitCursor() override {
        if (!locksAtBegin) {
            locksAtBegin = standIn->OpenLocks();
            callsAtBegin = standIn->Calls().size();
            // From here the plan counts only the update's own exchanges.
            unit->SetFaultPlan(plan);
        }
        CUpdateFirmwareDlg::BeginWaitCursor();
    }
    void EndWaitCursor() override {
        if (!locksAtEnd) locksAtEnd = standIn->OpenLocks();
        CUpdateFirmwareDlg::EndWaitCursor();
    }
    // The box may stay open for long; the machine may sleep by then.
    void ShowMessage(const std::string& text, const std::string& caption) override {
        if (!locksAtMessage) locksAtMessage = standIn->OpenLocksOnceSettled(0);
        CUpdateFirmwareDlg::ShowMessage(text, caption);
    }

    StandInSystemBus* standIn = nullptr;
    sim::SimulatedUnit* unit = nullptr;
    sim::FaultPlan plan;
    std::optional<int> locksAtBegin;
    std::optional<qsizetype> callsAtBegin;
    std::optional<int> locksAtEnd;
    std::optional<int> locksAtMessage;
};

struct Ending {
    const char* name;
    sim::FaultPlan plan;
    bool unitNewer;  // the version guard refuses a plain click
    const char* caption;
    QString text;
};
// Names the case in test names and messages, not its bytes.
void PrintTo(const Ending& ending, std::ostream* os) {
    *os << ending.name;
}

const Ending kEndings[] = {
    {"Success", {}, false, "OK", kSuccessText},
    {"UnitVanishesDuringPage10",
     {.vanishAtWrite = MainPageWrite(10, 4)},
     false,
     "Error",
     QStringLiteral("Device Rom Update error!")},
    {"ChecksumOfPage2NeverComes",
     {.silentAnswerAt = ChecksumAnswer(2)},
     false,
     "Error",
     QStringLiteral("Device Checksum Read error!")},
    {"WrongChecksumForPage5",
     {.wrongChecksumPage = 5},
     false,
     "Error",
     QStringLiteral("Checksum error!")},
    {"VersionGuardRefuses",
     {},
     true,
     "Error",
     QStringLiteral("Device version is higher than File version\nCan't be Updated!")},
};

class SleepGuardWindow : public WindowTest, public ::testing::WithParamInterface<Ending> {
public:
    static void TearDownTestSuite() { s_standIn.reset(); }

    void SetUp() override {
        if (!ChooseSystemBus(SystemBus::kStandIn)) {
            GTEST_SKIP() << "this process already has its system bus; run this suite alone "
                            "(--gtest_filter='*SleepGuardWindow*')";
        }
        if (!s_standIn) {
            s_standIn = std::make_unique<StandInSystemBus>();
            ASSERT_NO_FATAL_FAILURE(s_standIn->Start());
        }
        WindowTest::SetUp();
    }

    static std::unique_ptr<StandInSystemBus> s_standIn;
};
std::unique_ptr<StandInSystemBus> SleepGuardWindow::s_standIn;

TEST_P(SleepGuardWindow, LockIsHeldFromTheStartOfTheUpdateToItsEnd) {
    const Ending& ending = GetParam();
    StandInSystemBus& standIn = *s_standIn;
    if (ending.unitNewer) unit->SetVersion(kNewerVersion);
    // Short enough that a missing answer costs little.
    WatchedDlg& watched = Open<WatchedDlg>(std::chrono::milliseconds(300));
    watched.standIn = &standIn;
    watched.unit = unit.get();
    watched.plan = ending.plan;
    ASSERT_TRUE(WaitForAttached());
    const qsizetype callsBefore = standIn.Calls().size();
    // Neither showing the window nor finding the unit takes a lock.
    ASSERT_EQ(standIn.OpenLocks(), 0);

    ModalCatcher boxes;
    ClickUpdate();

    // It was an update that ended this way.
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, QLatin1String(ending.caption));
    EXPECT_EQ(boxes.Boxes()[0].text, ending.text);

    // One request, for a blocking lock on sleep, idle, shutdown and the lid,
    // before the update's first step...
    ASSERT_TRUE(watched.locksAtBegin.has_value()) << "the update never began";
    EXPECT_EQ(*watched.callsAtBegin, callsBefore + 1);
    EXPECT_EQ(*watched.locksAtBegin, 1);
    const QStringList calls = standIn.Calls();
    ASSERT_EQ(calls.size(), callsBefore + 1);
    const QStringList fields = calls.back().split('|');
    ASSERT_EQ(fields.size(), 5) << calls.back().toStdString();
    EXPECT_EQ(fields[0], QStringLiteral("sleep:idle:shutdown:handle-lid-switch"));
    EXPECT_EQ(fields[1], QStringLiteral("Quorvel Update"));
    EXPECT_FALSE(fields[2].isEmpty()) << "no reason given";
    EXPECT_EQ(fields[3], QStringLiteral("block"));
    EXPECT_EQ(fields[4], QStringLiteral("ssss"));
    // ...still held once the unit had nothing more to do...
    ASSERT_TRUE(watched.locksAtEnd.has_value());
    EXPECT_EQ(*watched.locksAtEnd, 1);
    // ...and let go before the closing box, not once it is dismissed.
    ASSERT_TRUE(watched.locksAtMessage.has_value());
    EXPECT_EQ(*watched.locksAtMessage, 0);
    EXPECT_EQ(standIn.OpenLocksOnceSettled(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, SleepGuardWindow, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// With no system bus to be had the update goes on as if the guard were not
// there.
class NoSystemBus : public WindowTest {
public:
    void SetUp() override {
        if (!ChooseSystemBus(SystemBus::kUnreachable)) {
            GTEST_SKIP() << "this process already has its system bus; run this suite alone "
                            "(--gtest_filter='NoSystemBus.*')";
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-system-bus", 1);
        WindowTest::SetUp();
    }
};

TEST_F(NoSystemBus, TheUpdateStillRunsToTheSuccessBox) {
    Open();
    ASSERT_TRUE(WaitForAttached());
    ModalCatcher boxes;
    ClickUpdate();
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].caption, QStringLiteral("OK"));
    EXPECT_EQ(boxes.Boxes()[0].text, kSuccessText);
    for (std::size_t page = 0; page < kMainPageCount; ++page) {
        EXPECT_TRUE(unit->PageCommitted(page)) << page;
    }
    EXPECT_EQ(Text("IDC_DEVICE_VERSION_EDIT"), QStringLiteral("V1.15"));
}

}  // namespace
}  // namespace qv::test
