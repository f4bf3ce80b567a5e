// The window's sleep guard around a real update on the simulated unit: the
// system bus is a private dbus-daemon with a stand-in logind on it (or, in
// the last case, no bus at all).
//
// Qt makes the system bus connection once per process, from
// DBUS_SYSTEM_BUS_ADDRESS as it is at the first use, so the two suites below
// need a process each; ctest runs every test in its own.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>

#include "tests/ui/window_fixture.h"
#include "update/firmware_release.h"

namespace qv::test {
namespace {

constexpr int kStartTimeoutMs = 10000;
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

// The helpers must not outlive the test, even if it crashes.
void DieWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// A dbus-daemon of the test's own in place of the system bus, with the
// stand-in logind on it, and a connection of the test's own to ask the
// stand-in what it saw.
class StandInSystemBus {
public:
    ~StandInSystemBus() {
        QDBusConnection::disconnectFromBus(kConnName);
        for (QProcess* p : {&m_logind, &m_daemon}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(kStartTimeoutMs);
            }
        }
    }

    // Starts both and points DBUS_SYSTEM_BUS_ADDRESS at the daemon.
    void Start() {
        m_daemon.setChildProcessModifier(DieWithParent);
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(m_daemon.waitForStarted(kStartTimeoutMs)) << "dbus-daemon not found";
        QByteArray line;
        const QDeadlineTimer printed(kStartTimeoutMs);
        while (!line.contains('\n') && !printed.hasExpired()) {
            m_daemon.waitForReadyRead(100);
            line += m_daemon.readAllStandardOutput();
        }
        const QString address = QString::fromLocal8Bit(line.trimmed());
        ASSERT_FALSE(address.isEmpty()) << "dbus-daemon printed no address";
        m_bus.emplace(QDBusConnection::connectToBus(address, kConnName));
        ASSERT_TRUE(m_bus->isConnected());

        m_logind.setChildProcessModifier(DieWithParent);
        m_logind.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_logind.start(QV_FAKE_LOGIND, {address, "grant"});
        ASSERT_TRUE(m_logind.waitForStarted(kStartTimeoutMs));
        const QDeadlineTimer registered(kStartTimeoutMs);
        while (!m_bus->interface()->isServiceRegistered("org.freedesktop.login1")) {
            ASSERT_FALSE(registered.hasExpired()) << "the stand-in logind did not appear";
            ASSERT_EQ(m_logind.state(), QProcess::Running) << "the stand-in logind ended";
            QThread::msleep(20);
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.toLocal8Bit().constData(), 1);
    }

    // Every Inhibit call so far, as "what|who|why|mode|signature".
    QStringList Calls() {
        const QDBusReply<QStringList> reply = Ask("Calls");
        EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        return reply.value();
    }
    int OpenLocks() {
        const QDBusReply<int> reply = Ask("OpenLocks");
        EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        return reply.isValid() ? reply.value() : -1;
    }
    // A release reaches the stand-in as an end of file through its own event
    // loop, so it is waited for. This thread runs no events meanwhile: a
    // release left to a later event of the window would not come.
    int OpenLocksOnceSettled(int expected) {
        const QDeadlineTimer deadline(kStartTimeoutMs);
        int n = OpenLocks();
        while (n != expected && !deadline.hasExpired()) {
            QThread::msleep(10);
            n = OpenLocks();
        }
        return n;
    }

private:
    QDBusMessage Ask(const char* what) {
        return m_bus->call(QDBusMessage::createMethodCall("org.freedesktop.login1", "/test",
                                                          "org.quorvel.test.FakeLogind", what),
                           QDBus::Block, kStartTimeoutMs);
    }

    static constexpr char kConnName[] = "sleep-guard-window-test";
    QProcess m_daemon;
    QProcess m_logind;
    std::optional<QDBusConnection> m_bus;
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

    StandInSystemBus* standIn = nullptr;
    sim::SimulatedUnit* unit = nullptr;
    sim::FaultPlan plan;
    std::optional<int> locksAtBegin;
    std::optional<qsizetype> callsAtBegin;
    std::optional<int> locksAtEnd;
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

// Writes of one main page: erase, 8 chunks, commit, checksum request.
constexpr int kMainPageWrites = 11;
// Answers of one main page: erase, commit, checksum.
constexpr int kMainPageAnswers = 3;

const Ending kEndings[] = {
    {"Success", {}, false, "OK", kSuccessText},
    {"UnitVanishesDuringPage10",
     {.vanishAtWrite = 1 + 10 * kMainPageWrites + 4},
     false,
     "Error",
     QStringLiteral("Device Rom Update error!")},
    {"ChecksumOfPage2NeverComes",
     {.silentAnswerAt = 1 + 2 * kMainPageAnswers + 2},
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

    // One request, for a blocking lock on sleep and idle, before the update's
    // first step...
    ASSERT_TRUE(watched.locksAtBegin.has_value()) << "the update never began";
    EXPECT_EQ(*watched.callsAtBegin, callsBefore + 1);
    EXPECT_EQ(*watched.locksAtBegin, 1);
    const QStringList calls = standIn.Calls();
    ASSERT_EQ(calls.size(), callsBefore + 1);
    const QStringList fields = calls.back().split('|');
    ASSERT_EQ(fields.size(), 5) << calls.back().toStdString();
    EXPECT_EQ(fields[0], QStringLiteral("sleep:idle"));
    EXPECT_EQ(fields[1], QStringLiteral("Quorvel Update"));
    EXPECT_FALSE(fields[2].isEmpty()) << "no reason given";
    EXPECT_EQ(fields[3], QStringLiteral("block"));
    EXPECT_EQ(fields[4], QStringLiteral("ssss"));
    // ...still held once the unit had nothing more to do...
    ASSERT_TRUE(watched.locksAtEnd.has_value());
    EXPECT_EQ(*watched.locksAtEnd, 1);
    // ...and let go by the time the click was handled.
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
