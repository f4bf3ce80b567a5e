// The station's board in a real terminal: the program on simulated units
// in a tmux window of the test's own, resized as a person resizes theirs,
// and what the window and its scrollback show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::cli {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine to update every unit.
constexpr auto kAwaitLimit = 120s;

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The rows of a screen that show anything.
std::vector<std::string> Shown(const std::string& screen) {
    std::vector<std::string> rows;
    for (const std::string& row : LinesOf(screen)) {
        if (!row.empty() && row.rfind("Pane is dead", 0) != 0) rows.push_back(row);
    }
    return rows;
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// A tmux server of the test's own (its own socket, no configuration), with
// one window that runs the program until it is interrupted.
class TmuxWindow {
public:
    static bool Installed() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

    TmuxWindow(int columns, int rows, const std::vector<std::string>& args)
        : m_socket("qv-board-test-" + std::to_string(getpid())) {
        std::string program = Quoted(QV_CLI_PROGRAM);
        for (const std::string& a : args) program += " " + Quoted(a);
        Tmux("-f /dev/null new-session -d -s board -x " + std::to_string(columns) + " -y " +
             std::to_string(rows) + " " + Quoted(program) + " \\; set-option -w remain-on-exit on");
        m_socketPath = Tmux("display-message -p '#{socket_path}'");
        if (!m_socketPath.empty() && m_socketPath.back() == '\n') m_socketPath.pop_back();
    }
    // The server ends, and its socket, which it leaves behind, goes too.
    ~TmuxWindow() {
        Tmux("kill-server");
        if (StartsWith(m_socketPath, "/")) unlink(m_socketPath.c_str());
    }
    TmuxWindow(const TmuxWindow&) = delete;
    TmuxWindow& operator=(const TmuxWindow&) = delete;

    std::string Screen() { return Tmux("capture-pane -p -t board"); }
    // The scrollback and the screen, oldest first.
    std::string Everything() { return Tmux("capture-pane -p -S - -t board"); }
    void Resize(int columns, int rows) {
        Tmux("resize-window -t board -x " + std::to_string(columns) + " -y " +
             std::to_string(rows));
    }
    void Interrupt() { Tmux("send-keys -t board C-c"); }
    // Whether the screen comes to satisfy `ready` within the limit.
    bool Await(const std::function<bool(const std::string&)>& ready) {
        const auto deadline = std::chrono::steady_clock::now() + kAwaitLimit;
        while (!ready(Screen())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    std::string Tmux(const std::string& command) {
        // A server of the test's own, also when the test itself runs in tmux.
        const std::string line = "env -u TMUX tmux -L " + m_socket + " " + command + " 2>&1";
        std::FILE* pipe = popen(line.c_str(), "r");
        if (pipe == nullptr) return {};
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        pclose(pipe);
        return out;
    }

    const std::string m_socket;
    std::string m_socketPath;
};

// The board as the window shows it: one row per port (each given whole:
// its port first, its status last), then the tally, and nothing else.
::testing::AssertionResult ShowsTheBoard(const std::string& screen, int ports, int columns,
                                         const std::string& tally) {
    const std::vector<std::string> rows = Shown(screen);
    if (rows.size() != static_cast<std::size_t>(ports) + 1) {
        return ::testing::AssertionFailure() << rows.size() << " rows shown:\n" << screen;
    }
    for (int i = 0; i < ports; ++i) {
        const std::string& row = rows[static_cast<std::size_t>(i)];
        const std::string port = "1-1." + std::to_string(i + 1) + " ";
        const std::size_t ok = row.find(" OK V1.15 in 0:");
        if (!StartsWith(row, port) || ok == std::string::npos || row.size() != ok + 19 ||
            static_cast<int>(row.size()) >= columns) {
            return ::testing::AssertionFailure() << "row " << i << ": '" << row << "' of\n"
                                                 << screen;
        }
    }
    if (rows.back() != tally) {
        return ::testing::AssertionFailure() << "tally '" << rows.back() << "' of\n" << screen;
    }
    return ::testing::AssertionSuccess();
}

TEST(BoardInTmux, ResizedNarrowerTheBoardIsDrawnAgainWholeWithItsStatusesWhole) {
    if (!TmuxWindow::Installed()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh)";
    TmuxWindow window(100, 40, {"--simulate=3", "station"});
    // A few seconds in: no rate per hour yet.
    const std::string tally = "3 done, 0 failed, 0 refused";
    ASSERT_TRUE(window.Await([&](const std::string& s) { return ShowsTheBoard(s, 3, 100, tally); }))
        << window.Screen();
    for (const int columns : {60, 45, 100, 50}) {
        SCOPED_TRACE(columns);
        window.Resize(columns, 40);
        // Drawn again at once, not only when something changes.
        EXPECT_TRUE(window.Await([&](const std::string& s) {
            return ShowsTheBoard(s, 3, columns, tally);
        })) << window.Screen();
    }
    window.Interrupt();
    ASSERT_TRUE(window.Await([](const std::string& s) {
        return s.find("quorvel-update-cli: 3 done, 0 failed, 0 refused\n") != std::string::npos;
    })) << window.Screen();
}

TEST(BoardInTmux, ABoardTallerThanTheWindowKeepsToItsLastRowsAndLeavesOneWholeCopyAtTheEnd) {
    if (!TmuxWindow::Installed()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh)";
    TmuxWindow window(100, 12, {"--simulate=30", "station"});
    const std::string tally = "30 done, 0 failed, 0 refused";
    ASSERT_TRUE(window.Await([&](const std::string& s) {
        const std::vector<std::string> rows = Shown(s);
        return !rows.empty() && rows.back() == tally;
    })) << window.Screen();
    // Eleven rows and the cursor's: which ports are not shown, the last
    // nine, and the tally.
    const std::vector<std::string> rows = Shown(window.Screen());
    ASSERT_EQ(rows.size(), 11u) << window.Screen();
    EXPECT_EQ(rows[0], "(21 more ports above)");
    for (int i = 1; i <= 9; ++i) {
        EXPECT_TRUE(
            StartsWith(rows[static_cast<std::size_t>(i)], "1-1." + std::to_string(21 + i) + " "))
            << rows[static_cast<std::size_t>(i)];
    }
    // Every frame drawn over the last: nothing went up into the scrollback.
    EXPECT_EQ(Shown(window.Everything()), rows) << window.Everything();

    // The end: the whole board, once, drawn over the last picture, its
    // first rows in the scrollback.
    window.Interrupt();
    ASSERT_TRUE(window.Await([](const std::string& s) {
        return s.find("quorvel-update-cli: 30 done, 0 failed, 0 refused\n") != std::string::npos;
    })) << window.Screen();
    const std::vector<std::string> all = Shown(window.Everything());
    for (int port = 1; port <= 30; ++port) {
        const std::string start = "1-1." + std::to_string(port) + " ";
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [&](const std::string& row) { return StartsWith(row, start); }),
                  1)
            << start << " in\n"
            << window.Everything();
    }
}

}  // namespace
}  // namespace qv::cli
