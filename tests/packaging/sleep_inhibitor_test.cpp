#include "update/sleep_inhibitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "tests/packaging/fake_logind_bus.h"

namespace qv {
namespace {

// Long enough for a loaded machine, short enough that a silent logind does
// not stretch the run.
constexpr int kSilentLogindTimeoutMs = 300;
const char kWhy[] = "Writing firmware to the unit";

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

// A socket that takes connections (into its backlog) and never answers.
class MuteBus {
public:
    MuteBus() = default;
    MuteBus(const MuteBus&) = delete;
    MuteBus& operator=(const MuteBus&) = delete;
    ~MuteBus() {
        if (m_fd >= 0) close(m_fd);
        if (!m_path.empty()) unlink(m_path.c_str());
        if (!m_dir.empty()) rmdir(m_dir.c_str());
    }
    void Listen() {
        char dir[] = "/tmp/qv-mute-bus-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/socket";
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_fd, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        ASSERT_LT(m_path.size(), sizeof where.sun_path);
        std::memcpy(where.sun_path, m_path.c_str(), m_path.size() + 1);
        ASSERT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
        ASSERT_EQ(listen(m_fd, 4), 0);
    }
    std::string Address() const { return "unix:path=" + m_path; }

private:
    std::string m_dir, m_path;
    int m_fd = -1;
};

// A private dbus-daemon, optionally with the fake logind on it.
class PrivateBus : public ::testing::Test {
protected:
    test::FakeLogindBus fake{QStringLiteral("sleep-guard-test")};
    MuteBus mute;
};

TEST_F(PrivateBus, LockIsAskedForSleepAndIdleAndHeldExactlyAsLongAsTheGuardLives) {
    ASSERT_NO_FATAL_FAILURE(fake.StartBus());
    ASSERT_NO_FATAL_FAILURE(fake.StartLogind("grant"));
    {
        SleepInhibitor guard(fake.Address().toStdString(), kWhy);
        EXPECT_TRUE(guard.Held());
        EXPECT_EQ(fake.Calls(),
                  QStringList{
                      QString("sleep:idle:shutdown:handle-lid-switch|Quorvel Update|%1|block|ssss")
                          .arg(kWhy)});
        EXPECT_EQ(fake.OpenLocks(), 1);
        {
            // A second update-sized window inside the first: each guard owns its
            // own lock, and ending the inner one leaves the outer one in force.
            SleepInhibitor inner(fake.Address().toStdString(), kWhy);
            EXPECT_TRUE(inner.Held());
            EXPECT_EQ(fake.OpenLocksOnceSettled(2), 2);
        }
        EXPECT_EQ(fake.OpenLocksOnceSettled(1), 1);
    }
    EXPECT_EQ(fake.OpenLocksOnceSettled(0), 0);
}

// Every way the lock can be unavailable: the guard holds nothing, and its
// constructor returns (bounded) so the update can go on.
enum class Absent { kNoBus, kBusNeverAnswers, kNoLogind, kLogindRefuses, kLogindNeverAnswers };

class WithoutLogind : public PrivateBus, public ::testing::WithParamInterface<Absent> {};

TEST_P(WithoutLogind, GuardHoldsNothingAndDoesNotStall) {
    std::string address;
    switch (GetParam()) {
        case Absent::kNoBus:
            address = "unix:path=/nonexistent/quorvel-bus";
            break;
        case Absent::kBusNeverAnswers:
            // Takes the connection and never says a word: the handshake
            // itself must not outlast the bound.
            ASSERT_NO_FATAL_FAILURE(mute.Listen());
            address = mute.Address();
            break;
        case Absent::kNoLogind:
            ASSERT_NO_FATAL_FAILURE(fake.StartBus());
            break;
        case Absent::kLogindRefuses:
            ASSERT_NO_FATAL_FAILURE(fake.StartBus());
            ASSERT_NO_FATAL_FAILURE(fake.StartLogind("refuse"));
            break;
        case Absent::kLogindNeverAnswers:
            ASSERT_NO_FATAL_FAILURE(fake.StartBus());
            ASSERT_NO_FATAL_FAILURE(fake.StartLogind("silent"));
            break;
    }
    if (address.empty()) address = fake.Address().toStdString();
    const auto began = std::chrono::steady_clock::now();
    {
        SleepInhibitor guard(address, kWhy, kSilentLogindTimeoutMs);
        EXPECT_FALSE(guard.Held());
    }
    // A bound on a stall (sd-bus's own handshake timeouts are tens of
    // seconds), not a timing under test.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    if (GetParam() == Absent::kLogindRefuses || GetParam() == Absent::kLogindNeverAnswers) {
        EXPECT_EQ(fake.Calls().size(), 1);  // it did ask, and took the answer as a no
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutLogind,
                         ::testing::Values(Absent::kNoBus, Absent::kBusNeverAnswers,
                                           Absent::kNoLogind, Absent::kLogindRefuses,
                                           Absent::kLogindNeverAnswers),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Absent::kNoBus:
                                     return "NoBus";
                                 case Absent::kBusNeverAnswers:
                                     return "BusNeverAnswers";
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
