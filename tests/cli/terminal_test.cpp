// The program itself on a pseudo-terminal: what a person at a terminal sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/foreign_text.h"
#include "tests/support/child_reaping.h"
#include "tests/support/scratch_dir.h"

namespace qv::cli {
namespace {

// A bound on a hung program, not a timing.
constexpr std::chrono::seconds kProgramBound{60};

struct Seen {
    std::string screen;  // everything written to the terminal, both streams
    int exitCode = -1;
};

// Runs the program with its stdout and stderr on a new terminal. Once the
// screen shows `until`, the program is sent `signal`, as a person at the
// terminal ends a program that runs until stopped.
Seen OnATerminal(const std::vector<std::string>& args, bool noColour,
                 const std::string& until = {}, int signal = SIGINT) {
    Seen seen;
    int leader = -1;
    const pid_t pid = forkpty(&leader, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (noColour) {
            setenv("NO_COLOR", "1", 1);
        } else {
            unsetenv("NO_COLOR");
        }
        std::vector<char*> argv{const_cast<char*>(QV_CLI_PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kProgramBound;
    char buf[4096];
    bool signalled = false;
    for (;;) {
        if (!until.empty() && !signalled && seen.screen.find(until) != std::string::npos) {
            kill(pid, signal);
            signalled = true;
        }
        pollfd p{leader, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            const ssize_t n = read(leader, buf, sizeof buf);
            if (n <= 0) break;  // the terminal closed with the program
            seen.screen.append(buf, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end within " << kProgramBound.count()
                          << " s; killed";
            kill(pid, SIGKILL);
            break;
        }
    }
    // It may close the terminal a moment before it ends.
    const int status = qv::test::ReapOrKill(pid, kProgramBound, "the program").value_or(-1);
    close(leader);
    seen.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return seen;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(OnATerminal, EachUnitHasOneLiveLineRedrawnInPlace) {
    const Seen seen = OnATerminal({"--simulate=2", "update", "--all"}, /*noColour=*/false);
    ASSERT_EQ(seen.exitCode, 0) << seen.screen;
    // Two lines, redrawn in place: the cursor goes back up over both.
    EXPECT_GT(Count(seen.screen, "\x1b[2A"), 3u) << seen.screen;
    EXPECT_NE(seen.screen.find("\r\x1b[2Ksim0  ["), std::string::npos);
    EXPECT_NE(seen.screen.find("\r\x1b[2Ksim1  ["), std::string::npos);
    EXPECT_NE(seen.screen.find("]  92/92  "), std::string::npos);
    // A 1.3 s update redrawn at most every 50 ms: a few dozen pictures, not
    // one per step (92 each).
    EXPECT_LT(Count(seen.screen, "\r\x1b[2Ksim0"), 60u);
    EXPECT_NE(seen.screen.find("\x1b[32m"), std::string::npos) << "no colour on a terminal";
    EXPECT_EQ(Count(seen.screen, "Update and Verify OK! CheckSum:0x003B3009 Release:0x0115"), 2u);
}

TEST(OnATerminal, NoColorMeansNoColour) {
    const Seen seen = OnATerminal({"--simulate", "update"}, /*noColour=*/true);
    ASSERT_EQ(seen.exitCode, 0) << seen.screen;
    EXPECT_NE(seen.screen.find("\r\x1b[2Ksim0  [###"), std::string::npos) << seen.screen;
    EXPECT_EQ(seen.screen.find("\x1b[3"), std::string::npos) << "colour despite NO_COLOR";
}

TEST(OnATerminal, AStationHasOneLinePerPortAndATallyRedrawnAFewTimesASecond) {
    // Three units on one hub, each updated on its own in about 1.3 s.
    const Seen seen = OnATerminal({"--simulate=3", "station"}, /*noColour=*/false,
                                  "3 done, 0 failed, 0 refused");
    ASSERT_EQ(seen.exitCode, 0) << seen.screen;
    // Each port's line, first being written and then done, and redrawn in
    // place: the cursor goes back up over the three lines and the tally.
    for (const std::string port : {"1-1.1", "1-1.2", "1-1.3"}) {
        SCOPED_TRACE(port);
        EXPECT_NE(seen.screen.find("\r\x1b[2K" + port + "        sim"), std::string::npos);
        EXPECT_NE(seen.screen.find("updating ["), std::string::npos);
        EXPECT_NE(seen.screen.find("\x1b[32mOK V1.15 in 0:0"), std::string::npos) << seen.screen;
    }
    EXPECT_GT(Count(seen.screen, "\x1b[4A"), 2u) << seen.screen;
    // About two seconds of a station at four pictures a second at most,
    // not one per step (3 x 92).
    const std::size_t frames = Count(seen.screen, " refused\r\n");
    EXPECT_GE(frames, 3u);
    EXPECT_LT(frames, 30u) << seen.screen;
    // Its end: the summary beneath the last picture, and no line of the
    // board's own on stdout, which is the same terminal.
    EXPECT_NE(seen.screen.find("quorvel-update-cli: 3 done, 0 failed, 0 refused\r\n"),
              std::string::npos);
    EXPECT_EQ(Count(seen.screen, "Update and Verify OK!"), 0u);
}

// Runs the program with its stdout and stderr into files, as a script or a
// log takes them.
Seen IntoFiles(const std::vector<std::string>& args, const std::string& out,
               const std::string& err) {
    Seen seen;
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
            _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(QV_CLI_PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const int status = qv::test::ReapOrKill(pid, kProgramBound, "the program").value_or(-1);
    seen.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream o(out, std::ios::binary), e(err, std::ios::binary);
    seen.screen.assign(std::istreambuf_iterator<char>(o), {});
    seen.screen.append(std::istreambuf_iterator<char>(e), {});
    return seen;
}

// A kept recording with `edit` done to its lines, as one crafted to take
// over the terminal of whoever replays it.
std::string CraftedRecording(const std::filesystem::path& dir, const std::string& name,
                             void (*edit)(std::vector<nlohmann::json>&)) {
    std::ifstream kept(QV_RECORDINGS_DIR "/updated.jsonl");
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(kept, line);) lines.push_back(nlohmann::json::parse(line));
    edit(lines);
    const std::string path = (dir / name).string();
    std::ofstream crafted(path, std::ios::binary);
    for (const nlohmann::json& line : lines) crafted << line.dump() << "\n";
    return path;
}

TEST(ForeignText, ARecordingReplayedShowsWhatItSaysAsTextOnly) {
    const qv::test::ScratchDir dir("qv-foreign-");
    const std::string header = CraftedRecording(dir.Path(), "header.jsonl", [](auto& lines) {
        for (const char* field : {"node", "port", "serial", "release", "imageSha256"}) {
            lines[0][field] = lines[0][field].template get<std::string>() + test::kHostileUtf8;
        }
    });
    const std::string badLine = CraftedRecording(dir.Path(), "bad-line.jsonl", [](auto& lines) {
        lines[2]["outcome"] = test::kHostileUtf8;
    });
    const std::string out = (dir.Path() / "out").string(), err = (dir.Path() / "err").string();
    const std::vector<std::vector<std::string>> runs = {
        {"list", "--replay", header},
        {"update", "--replay", header, "--replay-fast"},
        {"verify", "--replay", header, "--replay-fast"},
        {"update", "--replay", badLine},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        for (const Seen& seen :
             {OnATerminal(args, /*noColour=*/false), IntoFiles(args, out, err)}) {
            EXPECT_TRUE(test::OnlyText(test::WithoutOwnMoves(seen.screen)));
            // What was replaced shows where it stood.
            const std::string shown = args[2] == badLine ? "line 3" : "SN?[2J?]0;owned??31m?";
            EXPECT_NE(seen.screen.find(shown), std::string::npos) << seen.screen;
        }
    }
}

}  // namespace
}  // namespace qv::cli
