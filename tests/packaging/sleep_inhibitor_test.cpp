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
#include <ostream>
#include <string>
#include <vector>

#include "tests/packaging/fake_logind_bus.h"

namespace qv {

// Found through the enum's class, so outside the unnamed namespace.
void PrintTo(SleepInhibitor::Answer answer, std::ostream* os) {
    switch (answer) {
        case SleepInhibitor::Answer::kNobodyToAsk:
            *os << "kNobodyToAsk";
            return;
        case SleepInhibitor::Answer::kIncomplete:
            *os << "kIncomplete";
            return;
        case SleepInhibitor::Answer::kAnswered:
            *os << "kAnswered";
            return;
    }
}

namespace {

// Long enough for a loaded machine, short enough that a silent logind does
// not stretch the run.
constexpr int kSilentLogindTimeoutMs = 300;
// Where the stand-in answers at once, the bound only guards against a hang.
constexpr int kAnsweringLogindTimeoutMs = 5000;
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

// The Inhibit calls the fake should have seen, each given as "what|mode".
QStringList CallsFor(const QStringList& whatAndMode) {
    QStringList calls;
    for (const QString& wm : whatAndMode) {
        calls << QString("%1|Quorvel Update|%2|%3|ssss")
                     .arg(wm.section('|', 0, 0), kWhy, wm.section('|', 1, 1));
    }
    return calls;
}

const char kEveryKind[] = "sleep:idle:shutdown:handle-lid-switch";
const std::string kSuspendMay = "the computer may suspend during the update";
using Kinds = std::vector<std::string>;

TEST_F(PrivateBus, OneLockForEveryKindHeldExactlyAsLongAsTheGuardLives) {
    ASSERT_NO_FATAL_FAILURE(fake.StartBus());
    ASSERT_NO_FATAL_FAILURE(fake.StartLogind("grant"));
    {
        SleepInhibitor guard(fake.Address().toStdString(), kWhy, kAnsweringLogindTimeoutMs);
        EXPECT_TRUE(guard.Held());
        EXPECT_EQ(guard.LogindAnswer(), SleepInhibitor::Answer::kAnswered);
        EXPECT_EQ(guard.NotHeld(), Kinds{});
        EXPECT_EQ(guard.OnlyDelayed(), Kinds{});
        EXPECT_EQ(guard.Warning(), "");
        EXPECT_EQ(fake.Calls(), CallsFor({QString(kEveryKind) + "|block"}));
        EXPECT_EQ(fake.Locks(), QStringList{QString(kEveryKind) + "|block"});
        {
            // A second update-sized window inside the first: each guard owns its
            // own lock, and ending the inner one leaves the outer one in force.
            SleepInhibitor inner(fake.Address().toStdString(), kWhy, kAnsweringLogindTimeoutMs);
            EXPECT_TRUE(inner.Held());
            EXPECT_EQ(fake.OpenLocksOnceSettled(2), 2);
        }
        EXPECT_EQ(fake.OpenLocksOnceSettled(1), 1);
    }
    EXPECT_EQ(fake.OpenLocksOnceSettled(0), 0);
}

// logind refuses the lock on every kind at once: each kind is taken as it is
// allowed, blocked or else delayed.
struct Refusal {
    const char* name;
    const char* policy;  // as fake_logind takes it
    QStringList calls;   // "what|mode", in order
    QStringList locks;   // "what|mode", sorted
    Kinds notHeld;
    Kinds onlyDelayed;
    std::string warning;
};
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

const QStringList kEachKindBlocked = {QString(kEveryKind) + "|block", "sleep|block", "idle|block",
                                      "shutdown|block", "handle-lid-switch|block"};

const Refusal kRefusals[] = {
    {"OnlyTheCombinedLockIsRefused",
     "combined=refuse",
     kEachKindBlocked,
     {"handle-lid-switch|block", "idle|block", "shutdown|block", "sleep|block"},
     {},
     {},
     ""},
    // A session over ssh under common polkit rules.
    {"SleepAndShutdownOnlyDelayedAndNoLid",
     "sleep=delay,shutdown=delay,handle-lid-switch=none",
     kEachKindBlocked + QStringList{"sleep|delay", "shutdown|delay"},
     {"idle|block", "shutdown|delay", "sleep|delay"},
     {"handle-lid-switch"},
     {"sleep", "shutdown"},
     kSuspendMay + " (not held: closing the lid; only delayed: sleep, shutdown)"},
    {"SleepNotEvenDelayed",
     "sleep=none",
     kEachKindBlocked + QStringList{"sleep|delay"},
     {"handle-lid-switch|block", "idle|block", "shutdown|block"},
     {"sleep"},
     {},
     kSuspendMay + " (not held: sleep)"},
    {"EverythingRefused",
     "refuse",
     kEachKindBlocked + QStringList{"sleep|delay", "shutdown|delay"},
     {},
     {"sleep", "idle", "shutdown", "handle-lid-switch"},
     {},
     kSuspendMay + " (not held: sleep, idle sleep, shutdown, closing the lid)"},
};

class Refused : public PrivateBus, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, TakesWhatIsAllowedAndSaysWhatIsNot) {
    const Refusal& r = GetParam();
    ASSERT_NO_FATAL_FAILURE(fake.StartBus());
    ASSERT_NO_FATAL_FAILURE(fake.StartLogind(r.policy));
    {
        SleepInhibitor guard(fake.Address().toStdString(), kWhy, kAnsweringLogindTimeoutMs);
        EXPECT_EQ(fake.Calls(), CallsFor(r.calls));
        EXPECT_EQ(fake.Locks(), r.locks);
        EXPECT_EQ(guard.Held(), !r.locks.isEmpty());
        EXPECT_EQ(guard.LogindAnswer(), SleepInhibitor::Answer::kAnswered);
        EXPECT_EQ(guard.NotHeld(), r.notHeld);
        EXPECT_EQ(guard.OnlyDelayed(), r.onlyDelayed);
        EXPECT_EQ(guard.Warning(), r.warning);
    }
    EXPECT_EQ(fake.OpenLocksOnceSettled(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Policies, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Every way the locks can go unasked or unanswered: the guard holds nothing,
// its constructor returns (bounded) so the update can go on, and only where
// something was there to ask does it have anything to say.
enum class Absent { kNoBus, kBusNeverAnswers, kNoLogind, kLogindNeverAnswers, kLogindVanishes };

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
        case Absent::kLogindNeverAnswers:
            ASSERT_NO_FATAL_FAILURE(fake.StartBus());
            ASSERT_NO_FATAL_FAILURE(fake.StartLogind("silent"));
            break;
        case Absent::kLogindVanishes:
            // The bus answers in its place that it never will: that is no
            // refusal, and nobody is left to ask for less.
            ASSERT_NO_FATAL_FAILURE(fake.StartBus());
            ASSERT_NO_FATAL_FAILURE(fake.StartLogind("vanish"));
            break;
    }
    if (address.empty()) address = fake.Address().toStdString();
    const bool nobodyToAsk = GetParam() == Absent::kNoBus || GetParam() == Absent::kNoLogind;
    const auto began = std::chrono::steady_clock::now();
    {
        SleepInhibitor guard(address, kWhy, kSilentLogindTimeoutMs);
        EXPECT_FALSE(guard.Held());
        EXPECT_EQ(guard.NotHeld(),
                  Kinds(SleepInhibitor::kKinds.begin(), SleepInhibitor::kKinds.end()));
        EXPECT_EQ(guard.LogindAnswer(), nobodyToAsk ? SleepInhibitor::Answer::kNobodyToAsk
                                                    : SleepInhibitor::Answer::kIncomplete);
        EXPECT_EQ(guard.Warning(),
                  nobodyToAsk ? ""
                              : kSuspendMay +
                                    " (not held: sleep, idle sleep, shutdown, closing the lid; "
                                    "logind did not answer)");
    }
    // A bound on a stall (sd-bus's own handshake timeouts are tens of
    // seconds), not a timing under test.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    if (GetParam() == Absent::kLogindNeverAnswers) {
        // The bound went on the first request; nothing is asked after it.
        EXPECT_EQ(fake.Calls(), CallsFor({QString(kEveryKind) + "|block"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutLogind,
                         ::testing::Values(Absent::kNoBus, Absent::kBusNeverAnswers,
                                           Absent::kNoLogind, Absent::kLogindNeverAnswers,
                                           Absent::kLogindVanishes),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Absent::kNoBus:
                                     return "NoBus";
                                 case Absent::kBusNeverAnswers:
                                     return "BusNeverAnswers";
                                 case Absent::kNoLogind:
                                     return "NoLogind";
                                 case Absent::kLogindNeverAnswers:
                                     return "LogindNeverAnswers";
                                 case Absent::kLogindVanishes:
                                     return "LogindVanishes";
                             }
                             return "Unknown";
                         });

// Each answer comes after kSlowAnswerMs, and the bound lies between one
// answer and two: the refusal of the combined lock comes in time, the
// answers to the single kinds asked after it cannot. They would, were the
// bound a request's rather than the whole guard's.
TEST_F(PrivateBus, OneBoundForEveryRequest) {
    constexpr int kSlowAnswerMs = 500;
    constexpr int kBoundMs = 900;
    static_assert(kSlowAnswerMs < kBoundMs && kBoundMs < 2 * kSlowAnswerMs);
    ASSERT_NO_FATAL_FAILURE(fake.StartBus());
    ASSERT_NO_FATAL_FAILURE(fake.StartLogind(
        ("combined=refuse,answer-after-ms=" + std::to_string(kSlowAnswerMs)).c_str()));
    {
        SleepInhibitor guard(fake.Address().toStdString(), kWhy, kBoundMs);
        EXPECT_FALSE(guard.Held());
        EXPECT_EQ(guard.LogindAnswer(), SleepInhibitor::Answer::kIncomplete);
        EXPECT_EQ(guard.Warning(), kSuspendMay +
                                       " (not held: sleep, idle sleep, shutdown, closing the "
                                       "lid; logind did not answer)");
    }
    // The refusal did come in time, and was taken as an answer.
    EXPECT_EQ(fake.Calls(), CallsFor(kEachKindBlocked));
}

// The constructor the window uses goes to the system bus; with none there it
// quietly holds nothing.
TEST(SystemBus, UnreachableSystemBusGivesNoLock) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-system-bus", 1);
    SleepInhibitor guard(kWhy);
    EXPECT_FALSE(guard.Held());
    EXPECT_EQ(guard.LogindAnswer(), SleepInhibitor::Answer::kNobodyToAsk);
    EXPECT_EQ(guard.Warning(), "");
}

}  // namespace
}  // namespace qv

#ifdef QV_CLI_PROGRAM
namespace qv {
namespace {

// The command line says what logind would not lock, as a warning of its own
// beside the update's result; where everything was locked it says nothing.
TEST(CommandLineSleepWarning, SaysWhatLogindWouldNotLock) {
    struct Case {
        const char* policy;
        bool warned;
    };
    for (const Case& c :
         {Case{"sleep=delay,shutdown=delay,handle-lid-switch=none", true}, Case{"grant", false}}) {
        SCOPED_TRACE(c.policy);
        test::FakeLogindBus fake(QStringLiteral("cli-sleep-warning"));
        ASSERT_NO_FATAL_FAILURE(fake.StartBus());
        ASSERT_NO_FATAL_FAILURE(fake.StartLogind(c.policy));
        const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + fake.Address().toStdString() +
                                    "' " QV_CLI_PROGRAM " --simulate update --json";
        std::FILE* out = popen(command.c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string output;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, out))
            output.append(buffer, n);
        EXPECT_EQ(pclose(out), 0) << output;
        const std::string warning =
            "{\"event\":\"warning\",\"message\":\"the computer may suspend during the update "
            "(not held: closing the lid; only delayed: sleep, shutdown)\"}\n";
        EXPECT_EQ(output.find(warning) != std::string::npos, c.warned) << output;
        EXPECT_NE(output.find("\"event\":\"result\""), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace qv
#endif
