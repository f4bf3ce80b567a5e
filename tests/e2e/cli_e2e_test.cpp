// The command-line program itself, started as a process of its own, on
// simulated units served as hidraw nodes: what it lists, what it writes, its
// output and its exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_report.h"
#include "tests/e2e/e2e_fixture.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using sim::SimulatedUnit;
using sim::TraceEntry;

constexpr auto kProgramTimeout = 60s;  // a bound on a hung program, not a timing
const std::string kOkLine = ": Update and Verify OK! CheckSum:0x003B3009 Release:0x0115";

// The program running as a child, its stdout and stderr collected.
class Program {
public:
    enum class Stdout {
        kRead,
        kClosedAtOnce,  // the reader has gone
        kUnread,        // a pipe of the least size, read once ReadOut() is called
    };
    explicit Program(std::vector<std::string> args, Stdout stdoutMode = Stdout::kRead) {
        args.insert(args.begin(), QV_CLI_PROGRAM);
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        if (stdoutMode == Stdout::kUnread) fcntl(out[1], F_SETPIPE_SZ, 4096);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        if (stdoutMode == Stdout::kClosedAtOnce) {
            // A reader that has gone (`| head -1` done): writes hit a broken pipe.
            close(out[0]);
            out[0] = -1;
        }
        m_outFd = out[0];
        if (stdoutMode != Stdout::kUnread) ReadOut();
        m_errReader = std::thread([this, fd = err[0]] { Drain(fd, m_err); });
    }

    // Starts reading stdout, if that has not begun.
    void ReadOut() {
        if (m_outReader.joinable()) return;
        m_outReader = std::thread([this, fd = m_outFd] {
            if (fd >= 0) Drain(fd, m_out);
        });
    }
    ~Program() {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            Wait();
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void Signal(int signal) { kill(m_pid, signal); }

    // The exit status as waitpid gives it; the program is killed once it
    // has run for kProgramTimeout.
    int Wait() {
        if (m_status) return *m_status;
        ReadOut();  // the program may be waiting to write
        const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the program did not end";
                kill(m_pid, SIGKILL);
            }
            std::this_thread::sleep_for(2ms);
        }
        m_outReader.join();
        m_errReader.join();
        m_status = status;
        return status;
    }
    int ExitCode() {
        const int status = Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& Out() {
        Wait();
        return m_out;
    }
    const std::string& Err() {
        Wait();
        return m_err;
    }
    std::vector<std::string> OutLines() {
        std::vector<std::string> lines;
        std::istringstream in(Out());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    static void Drain(int fd, std::string& into) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            into.append(buf, static_cast<std::size_t>(n));
        close(fd);
    }

    pid_t m_pid = -1;
    int m_outFd = -1;
    std::thread m_outReader, m_errReader;
    std::string m_out, m_err;
    std::optional<int> m_status;
};

// A report written to a unit, as the kind of request it is: I read-info,
// E erase, C chunk, W write-page, S read-checksum.
char KindOf(const HidReport& r) {
    switch (CommandCodeOf(r)) {
        case CMD_READ_INFO:
            return 'I';
        case CMD_ERASE_PAGE:
            return 'E';
        case CMD_WRITE_PAGE:
            return 'W';
        case CMD_READ_CHECKSUM:
            return 'S';
        default:
            return 'C';
    }
}

std::string WrittenKinds(const SimulatedUnit& unit) {
    std::string kinds;
    for (const TraceEntry& e : unit.Trace()) {
        if (e.kind == TraceEntry::Kind::kWrite) kinds += KindOf(e.report);
    }
    return kinds;
}

// Identification, then the update: read-info, 83 pages erased, sent,
// written and checked, 8 trailer pages erased and sent, read-info.
std::string FullUpdateKinds() {
    std::string s = "II";
    for (int p = 0; p < 83; ++p) s += "ECCCCCCCCWS";
    for (int t = 0; t < 8; ++t) s += "ECCCCCCCC";
    return s + "I";
}

class CliEndToEnd : public EndToEnd {
protected:
    std::shared_ptr<SimulatedUnit> Unit(int node, std::uint16_t type = 0x002C,
                                        std::uint16_t version = 0x0110) {
        auto unit = std::make_shared<SimulatedUnit>(type, version);
        unit->SetVersionAfterUpdate(0x0115);
        AddUnit(node, unit);
        return unit;
    }
};

TEST_F(CliEndToEnd, ListsEveryUnitAndOpensNothingElse) {
    AddDecoys();
    Unit(2);
    Unit(3, 0x002C, 0x0116);
    Unit(4, 0x002D, 0x0A03);
    Program list({"list", "--json"});
    ASSERT_EQ(list.ExitCode(), 0) << list.Err();
    const nlohmann::json units = nlohmann::json::parse(list.Out());
    ASSERT_EQ(units.size(), 3u) << list.Out();
    EXPECT_EQ(units[0]["device"], "/dev/hidraw2");
    EXPECT_EQ(units[0]["identified"], true);
    EXPECT_EQ(units[0]["version"], "V1.10");
    EXPECT_EQ(units[0]["update_refused"], false);
    EXPECT_EQ(units[1]["device"], "/dev/hidraw3");
    EXPECT_EQ(units[1]["version_code"], "0x0116");
    EXPECT_EQ(units[1]["update_refused"], true);
    EXPECT_EQ(units[2]["device"], "/dev/hidraw4");
    EXPECT_EQ(units[2]["identified"], false);
    EXPECT_EQ(units[2]["type"], "0x002D");
    EXPECT_EQ(rig->OpenCount(0), 0u);
    EXPECT_EQ(rig->OpenCount(1), 0u);

    Program plain({"list"});
    ASSERT_EQ(plain.ExitCode(), 0);
    const std::vector<std::string> lines = plain.OutLines();
    ASSERT_EQ(lines.size(), 3u) << plain.Out();
    EXPECT_EQ(lines[0].rfind("/dev/hidraw2", 0), 0u);
    EXPECT_NE(lines[0].find("V1.10 (0x0110)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("Unknown device !"), std::string::npos) << lines[2];
}

TEST_F(CliEndToEnd, UpdatesTheFirstUnitOrTheNamedOneWithTheWholeSequence) {
    AddDecoys();
    auto first = Unit(2);
    auto second = Unit(5);
    {
        Program update({"update"});
        ASSERT_EQ(update.ExitCode(), 0) << update.Err();
        EXPECT_EQ(update.OutLines(), std::vector<std::string>{"/dev/hidraw2" + kOkLine});
        EXPECT_EQ(WrittenKinds(*first), FullUpdateKinds());
        EXPECT_EQ(WrittenKinds(*second), "");
        EXPECT_EQ(rig->OpenCount(5), 0u);
    }
    first->ClearTrace();
    Program named({"update", "--device", "/dev/hidraw5", "--quiet"});
    ASSERT_EQ(named.ExitCode(), 0) << named.Err();
    EXPECT_EQ(named.OutLines(), std::vector<std::string>{"/dev/hidraw5" + kOkLine});
    EXPECT_TRUE(named.Err().empty()) << "--quiet printed " << named.Err();
    EXPECT_EQ(WrittenKinds(*second), FullUpdateKinds());
    EXPECT_EQ(WrittenKinds(*first), "");
}

TEST_F(CliEndToEnd, AllUpdatesThreeUnitsAndOneThatVanishesFailsAlone) {
    std::shared_ptr<SimulatedUnit> units[] = {Unit(2), Unit(3), Unit(4)};
    // Identification, read-info, then page 30's erase and three chunks.
    units[1]->SetFaultPlan({.vanishAtWrite = 2 + 30 * 11 + 3});
    Program all({"update", "--all", "--json"});
    EXPECT_EQ(all.ExitCode(), 4) << all.Err();
    std::map<std::string, nlohmann::json> results;
    for (const std::string& line : all.OutLines()) {
        const nlohmann::json event = nlohmann::json::parse(line);
        if (event["event"] == "result") results[event["device"]] = event;
    }
    ASSERT_EQ(results.size(), 3u) << all.Out();
    EXPECT_EQ(results["/dev/hidraw2"]["exit_code"], 0);
    EXPECT_EQ(results["/dev/hidraw4"]["exit_code"], 0);
    EXPECT_EQ(results["/dev/hidraw4"]["checksum"], "0x003B3009");
    EXPECT_EQ(results["/dev/hidraw3"]["exit_code"], 4);
    EXPECT_EQ(results["/dev/hidraw3"]["message"], "Device Rom Update error!");
    EXPECT_EQ(WrittenKinds(*units[0]), FullUpdateKinds());
    EXPECT_EQ(WrittenKinds(*units[2]), FullUpdateKinds());
}

TEST_F(CliEndToEnd, ANewerUnitIsRefusedWithoutAllowOlderAndNothingIsErased) {
    auto unit = Unit(2, 0x002C, 0x0116);
    Program refused({"update"});
    EXPECT_EQ(refused.ExitCode(), 3);
    EXPECT_EQ(refused.OutLines(),
              std::vector<std::string>{"/dev/hidraw2: Device version is higher than File "
                                       "version Can't be Updated!"});
    EXPECT_EQ(WrittenKinds(*unit), "II");
    Program allowed({"update", "--allow-older", "--quiet"});
    EXPECT_EQ(allowed.ExitCode(), 0) << allowed.Err();
}

TEST_F(CliEndToEnd, WaitsForAUnitPluggedInAfterTheStartAndEndsWithTwoWithoutOne) {
    Program none({"update"});
    EXPECT_EQ(none.ExitCode(), 2);
    EXPECT_NE(none.Err().find("no Quorvel unit found"), std::string::npos) << none.Err();

    Program waiting({"update", "--wait=30", "--quiet"});
    std::this_thread::sleep_for(300ms);  // the program is waiting by now, or soon
    auto unit = Unit(6);
    EXPECT_EQ(waiting.ExitCode(), 0) << waiting.Err();
    EXPECT_EQ(waiting.OutLines(), std::vector<std::string>{"/dev/hidraw6" + kOkLine});
    EXPECT_TRUE(unit->PageCommitted(82));
}

TEST_F(CliEndToEnd, OutputIntoAClosedPipeDoesNotCutTheUpdateShort) {
    auto unit = Unit(2);
    Program update({"update", "--json"}, Program::Stdout::kClosedAtOnce);
    update.Wait();
    EXPECT_EQ(WrittenKinds(*unit), FullUpdateKinds());
    EXPECT_TRUE(unit->PageCommitted(82));
}

TEST_F(CliEndToEnd, OutputNobodyReadsHoldsUpNoUnitAndAllOfItComesOnceRead) {
    std::shared_ptr<SimulatedUnit> units[] = {Unit(2), Unit(3), Unit(4)};
    Program all({"update", "--all", "--json"}, Program::Stdout::kUnread);
    // Nothing is read until every unit has had its whole update: a pipe of
    // 4 KiB holds a few dozen of the hundreds of lines the units make.
    const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
    const auto allDone = [&] {
        for (const auto& u : units) {
            if (WrittenKinds(*u) != FullUpdateKinds()) return false;
        }
        return true;
    };
    while (!allDone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(allDone()) << "the units waited for the output to be read";

    all.ReadOut();
    ASSERT_EQ(all.ExitCode(), 0) << all.Err();
    std::map<std::string, int> results;
    std::map<std::string, std::vector<int>> progress;
    for (const std::string& line : all.OutLines()) {
        const nlohmann::json event = nlohmann::json::parse(line);
        const std::string device = event.value("device", "");
        if (event["event"] == "progress") {
            EXPECT_EQ(results.count(device), 0u) << "progress after the result: " << line;
            progress[device].push_back(event["done"]);
        } else if (event["event"] == "result") {
            EXPECT_EQ(event["ok"], true) << line;
            ++results[device];
        }
    }
    EXPECT_EQ(results, (std::map<std::string, int>{
                           {"/dev/hidraw2", 1}, {"/dev/hidraw3", 1}, {"/dev/hidraw4", 1}}));
    std::size_t told = 0;
    for (const auto& [device, done] : progress) {
        EXPECT_EQ(done.back(), 92) << device << ": the newest progress was lost";
        told += done.size();
    }
    EXPECT_LT(told, 3u * 93u) << "progress was not merged while unread";
}

TEST_F(CliEndToEnd, AnInterruptMidUpdateIsHeldUntilTheUnitIsDone) {
    auto unit = Unit(2);
    unit->SetFrameTiming(true);  // about a second and a half: time to interrupt it
    Program update({"update"});
    const auto deadline = std::chrono::steady_clock::now() + kProgramTimeout;
    while (unit->WriteCount() < 300 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    update.Signal(SIGINT);
    const int status = update.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << update.Err();
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(WrittenKinds(*unit), FullUpdateKinds());
    EXPECT_NE(update.Err().find("finishing the update; the unit must not be left half-written"),
              std::string::npos)
        << update.Err();
    EXPECT_EQ(update.OutLines(), std::vector<std::string>{"/dev/hidraw2" + kOkLine});
}

}  // namespace
}  // namespace qv::e2e
