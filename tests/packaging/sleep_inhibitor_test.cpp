#include "ui/sleep_inhibitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <cstdlib>
#include <memory>
#include <optional>

namespace qv {
namespace {

constexpr int kStartTimeoutMs = 10000;
// Long enough for a loaded machine, short enough that a silent logind does
// not stretch the run.
constexpr int kSilentLogindTimeoutMs = 300;
const char kWhy[] = "Writing firmware to the unit";

// The helpers this test starts must not outlive it, even if it crashes.
void DieWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

class QtApp : public ::testing::Environment {
public:
    void SetUp() override { m_app = std::make_unique<QCoreApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[16] = "sleep_guard";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
};
const auto* const g_app = ::testing::AddGlobalTestEnvironment(new QtApp);

// A private dbus-daemon, optionally with the fake logind on it.
class PrivateBus : public ::testing::Test {
protected:
    void TearDown() override {
        for (QProcess* p : {&m_logind, &m_daemon}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(kStartTimeoutMs);
            }
        }
        m_bus.reset();
        QDBusConnection::disconnectFromBus(kConnName);
    }

    void StartBus() {
        m_daemon.setChildProcessModifier(DieWithParent);
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(m_daemon.waitForStarted(kStartTimeoutMs)) << "dbus-daemon not found";
        QByteArray line;
        const QDeadlineTimer deadline(kStartTimeoutMs);
        while (!line.contains('\n') && !deadline.hasExpired()) {
            m_daemon.waitForReadyRead(100);
            line += m_daemon.readAllStandardOutput();
        }
        m_address = QString::fromLocal8Bit(line.trimmed());
        ASSERT_FALSE(m_address.isEmpty()) << "dbus-daemon printed no address";
        m_bus.emplace(QDBusConnection::connectToBus(m_address, kConnName));
        ASSERT_TRUE(m_bus->isConnected());
    }

    void StartLogind(const char* mode) {
        m_logind.setChildProcessModifier(DieWithParent);
        m_logind.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_logind.start(QV_FAKE_LOGIND, {m_address, mode});
        ASSERT_TRUE(m_logind.waitForStarted(kStartTimeoutMs));
        const QDeadlineTimer deadline(kStartTimeoutMs);
        while (!m_bus->interface()->isServiceRegistered("org.freedesktop.login1")) {
            ASSERT_FALSE(deadline.hasExpired()) << "fake logind did not appear on the bus";
            ASSERT_EQ(m_logind.state(), QProcess::Running) << "fake logind ended";
            QThread::msleep(20);
        }
    }

    QDBusMessage AskLogind(const char* what) {
        return m_bus->call(QDBusMessage::createMethodCall("org.freedesktop.login1", "/test",
                                                          "org.quorvel.test.FakeLogind", what),
                           QDBus::Block, kStartTimeoutMs);
    }
    QStringList Calls() {
        const QDBusReply<QStringList> reply = AskLogind("Calls");
        EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        return reply.value();
    }
    int OpenLocks() {
        const QDBusReply<int> reply = AskLogind("OpenLocks");
        EXPECT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        return reply.isValid() ? reply.value() : -1;
    }
    // The release travels as an end-of-file through another process's event
    // loop, so it is observed, not assumed to be instant.
    int OpenLocksOnceSettled(int expected) {
        const QDeadlineTimer deadline(kStartTimeoutMs);
        int n = OpenLocks();
        while (n != expected && !deadline.hasExpired()) {
            QThread::msleep(10);
            n = OpenLocks();
        }
        return n;
    }

    static constexpr char kConnName[] = "sleep-guard-test";
    QProcess m_daemon;
    QProcess m_logind;
    QString m_address;
    std::optional<QDBusConnection> m_bus;
};

TEST_F(PrivateBus, LockIsAskedForSleepAndIdleAndHeldExactlyAsLongAsTheGuardLives) {
    ASSERT_NO_FATAL_FAILURE(StartBus());
    ASSERT_NO_FATAL_FAILURE(StartLogind("grant"));
    {
        SleepInhibitor guard(*m_bus, kWhy);
        EXPECT_TRUE(guard.Held());
        EXPECT_EQ(Calls(),
                  QStringList{QString("sleep:idle|Quorvel Update|%1|block|ssss").arg(kWhy)});
        EXPECT_EQ(OpenLocks(), 1);
        {
            // A second update-sized window inside the first: each guard owns its
            // own lock, and ending the inner one leaves the outer one in force.
            SleepInhibitor inner(*m_bus, kWhy);
            EXPECT_TRUE(inner.Held());
            EXPECT_EQ(OpenLocksOnceSettled(2), 2);
        }
        EXPECT_EQ(OpenLocksOnceSettled(1), 1);
    }
    EXPECT_EQ(OpenLocksOnceSettled(0), 0);
}

// Every way the lock can be unavailable: the guard holds nothing, and its
// constructor returns (bounded) so the update can go on.
enum class Absent { kNoBus, kNoLogind, kLogindRefuses, kLogindNeverAnswers };

class WithoutLogind : public PrivateBus, public ::testing::WithParamInterface<Absent> {};

TEST_P(WithoutLogind, GuardHoldsNothingAndDoesNotStall) {
    std::optional<QDBusConnection> bus;
    switch (GetParam()) {
        case Absent::kNoBus:
            bus.emplace(QDBusConnection::connectToBus("unix:path=/nonexistent/quorvel-bus",
                                                      "sleep-guard-nobus"));
            EXPECT_FALSE(bus->isConnected());
            break;
        case Absent::kNoLogind:
            ASSERT_NO_FATAL_FAILURE(StartBus());
            break;
        case Absent::kLogindRefuses:
            ASSERT_NO_FATAL_FAILURE(StartBus());
            ASSERT_NO_FATAL_FAILURE(StartLogind("refuse"));
            break;
        case Absent::kLogindNeverAnswers:
            ASSERT_NO_FATAL_FAILURE(StartBus());
            ASSERT_NO_FATAL_FAILURE(StartLogind("silent"));
            break;
    }
    {
        SleepInhibitor guard(bus ? *bus : *m_bus, kWhy, kSilentLogindTimeoutMs);
        EXPECT_FALSE(guard.Held());
    }
    if (GetParam() == Absent::kLogindRefuses || GetParam() == Absent::kLogindNeverAnswers) {
        EXPECT_EQ(Calls().size(), 1);  // it did ask, and took the answer as a no
    }
    bus.reset();
    QDBusConnection::disconnectFromBus("sleep-guard-nobus");
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutLogind,
                         ::testing::Values(Absent::kNoBus, Absent::kNoLogind,
                                           Absent::kLogindRefuses, Absent::kLogindNeverAnswers),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Absent::kNoBus:
                                     return "NoBus";
                                 case Absent::kNoLogind:
                                     return "NoLogind";
                                 case Absent::kLogindRefuses:
                                     return "LogindRefuses";
                                 case Absent::kLogindNeverAnswers:
                                     return "LogindNeverAnswers";
                             }
                             return "Unknown";
                         });

// The constructor the window uses goes to the system bus; with none there it
// quietly holds nothing.
TEST(SystemBus, UnreachableSystemBusGivesNoLock) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-system-bus", 1);
    SleepInhibitor guard(kWhy);
    EXPECT_FALSE(guard.Held());
}

}  // namespace
}  // namespace qv
