#include "cli/station_board.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/unit_run.h"
#include "tests/cli/captured_stream.h"
#include "update/update_procedure.h"

namespace qv::cli {
namespace {

std::atomic<long long> g_nowMs{0};
std::chrono::steady_clock::time_point FakeNow() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_nowMs.load()));
}

// The lines of the last picture drawn: everything after the last move of
// the cursor back up over the board.
std::vector<std::string> LastFrame(const std::string& text) {
    // ESC [ digits A
    std::size_t from = 0;
    for (std::size_t at = text.find("\x1b["); at != std::string::npos;
         at = text.find("\x1b[", at + 2)) {
        std::size_t end = at + 2;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > at + 2 && end < text.size() && text[end] == 'A') from = end + 1;
    }
    std::vector<std::string> lines;
    const std::string clear = "\r\x1b[2K";
    for (std::size_t at = text.find(clear, from); at != std::string::npos;) {
        const std::size_t next = text.find(clear, at + clear.size());
        std::string line =
            text.substr(at + clear.size(),
                        next == std::string::npos ? std::string::npos : next - at - clear.size());
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
        at = next;
    }
    return lines;
}

std::size_t Frames(const std::string& text) {
    std::size_t n = 0;
    // Every frame ends with the tally line.
    for (std::size_t at = text.find(" refused\n"); at != std::string::npos;
         at = text.find(" refused\n", at + 1)) {
        ++n;
    }
    return n;
}

UnitOutcome Outcome(const std::string& device, int code, const std::string& message,
                    std::optional<std::uint16_t> version = std::nullopt) {
    UnitOutcome o;
    o.device = device;
    o.exitCode = code;
    o.message = message;
    o.version = version;
    return o;
}

UnitOutcome NotIdentified(const std::string& device) {
    UnitOutcome o = Outcome(device, kExitRefused, kUnknownDeviceMessage);
    o.notIdentified = true;
    return o;
}

TEST(StationBoard, EachPortHasALineThatSaysWhatSitsThereAndATallyBeneath) {
    Captured results, terminal;
    g_nowMs = 1'000'000;
    auto board = MakeStationBoard({.liveLines = true, .board = true}, results.File(),
                                  terminal.File(), &FakeNow);
    struct Case {
        std::string port, device;
        std::optional<UnitOutcome> outcome;  // none: still being written
        std::string status;
    };
    const std::vector<Case> cases = {
        {"1-3.10", "/dev/hidraw10",
         Outcome("/dev/hidraw10", kExitUpdated,
                 "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115", 0x0115),
         "OK V1.15 in 0:12.5"},
        {"1-3.2", "/dev/hidraw2", Outcome("/dev/hidraw2", kExitFailed, "Device Rom\nWrite error!"),
         "failed: Device Rom Write error!"},
        {"1-3.3", "/dev/hidraw3",
         Outcome("/dev/hidraw3", kExitRefused, "Device Version is newer than File Version!"),
         "refused: Device Version is newer than File Version!"},
        {"1-3.4", "/dev/hidraw4", NotIdentified("/dev/hidraw4"),
         "not identified: Unknown device !"},
        {"1-3.5", "/dev/hidraw5",
         Outcome("/dev/hidraw5", kExitUpdated, kAlreadyCurrentText, 0x0115),
         "already current V1.15"},
        {"1-3.6", "/dev/hidraw6", std::nullopt, "updating [##########..........] 46/92"},
        {"1-3.7", "/dev/hidraw7", std::nullopt, "waiting"},
        {"1-3.8", "/dev/hidraw8", Outcome("/dev/hidraw8", kExitSignalBase + 2, kInterruptedText),
         "not updated"},
    };
    for (const Case& c : cases) board->Arrived(c.device, c.port, "SN\x1b]0;" + c.port);
    for (const Case& c : cases) {
        board->UnitFound(c.device, 0x0110);
        board->Progress(c.device, 46, 92);
    }
    g_nowMs += 12'500;
    for (const Case& c : cases) {
        if (!c.outcome) continue;
        UnitOutcome outcome = *c.outcome;
        outcome.port = c.port;
        outcome.serial = "SN\x1b]0;" + c.port;
        board->Result(outcome);
    }
    board->Left("/dev/hidraw7");
    board->Tallied({.done = 2, .failed = 1, .refused = 1, .notIdentified = 1, .notUpdated = 1});
    g_nowMs += 1000;
    board->Tick();

    const std::vector<std::string> frame = LastFrame(terminal.Text());
    ASSERT_EQ(frame.size(), cases.size() + 1) << terminal.Text();
    // In the hub's order, 1-3.10 after 1-3.7, whatever came first.
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        const Case& c = cases[i + 1];
        SCOPED_TRACE(c.port);
        const std::string node = c.port == "1-3.7" ? "-" : c.device;
        const std::string serial = c.port == "1-3.7" ? "-" : "SN?]0;" + c.port;
        char head[128];
        std::snprintf(head, sizeof head, "%-12s %-14s %-16s ", c.port.c_str(), node.c_str(),
                      serial.c_str());
        EXPECT_EQ(frame[i], head + c.status);
    }
    EXPECT_EQ(frame[cases.size() - 1].rfind("1-3.10 ", 0), 0u) << frame[cases.size() - 1];
    EXPECT_NE(frame[cases.size() - 1].find("OK V1.15 in 0:12.5"), std::string::npos);
    EXPECT_EQ(frame.back(), "2 done, 1 failed, 1 refused, 1 not identified, 1 not updated");
    EXPECT_EQ(terminal.Text().find("\x1b[3"), std::string::npos) << "colour without being asked";

    // The results are also one line each on stdout, which is no terminal,
    // with where each unit sat and which it was.
    EXPECT_EQ(results.Lines(), (std::vector<std::string>{
                                   "/dev/hidraw10 at 1-3.10, serial SN?]0;1-3.10: Update and "
                                   "Verify OK! CheckSum:0x003B3009 Release:0x0115",
                                   "/dev/hidraw2 at 1-3.2, serial SN?]0;1-3.2: Device Rom "
                                   "Write error!",
                                   "/dev/hidraw3 at 1-3.3, serial SN?]0;1-3.3: Device Version "
                                   "is newer than File Version!",
                                   "/dev/hidraw4 at 1-3.4, serial SN?]0;1-3.4: Unknown device !",
                                   "/dev/hidraw5 at 1-3.5, serial SN?]0;1-3.5: already "
                                   "current",
                                   std::string("/dev/hidraw8 at 1-3.8, serial SN?]0;1-3.8: ") +
                                       kInterruptedText}));

    // The end: the last picture stays, the summary goes beneath it.
    board->Summary({.done = 2, .failed = 1, .refused = 2}, kExitFailed);
    const std::string text = terminal.Text();
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
              "quorvel-update-cli: 2 done, 1 failed, 2 refused\n");
}

TEST(StationBoard, StepsAreDrawnAFewTimesASecondAndWhatWasPutOffOnTheNextTick) {
    Captured terminal;
    g_nowMs = 1'000'000;
    auto board =
        MakeStationBoard({.liveLines = true, .board = true}, nullptr, terminal.File(), &FakeNow);
    board->Arrived("/dev/hidraw2", "1-3.2", "");
    board->Arrived("/dev/hidraw3", "1-3.3", "");
    board->UnitFound("/dev/hidraw2", 0x0110);
    board->UnitFound("/dev/hidraw3", 0x0110);
    // Two units' 92 steps each, over a second.
    for (int done = 0; done <= 92; ++done) {
        g_nowMs += 11;
        board->Progress("/dev/hidraw2", done, 92);
        board->Progress("/dev/hidraw3", done, 92);
    }
    const std::size_t frames = Frames(terminal.Text());
    EXPECT_GE(frames, 3u);
    EXPECT_LE(frames, 6u);  // 1012 ms at most 4 a second, and the first
    // The last steps came within a frame's time: owed, and drawn by the
    // first tick once the frame's time has passed, not before.
    EXPECT_EQ(LastFrame(terminal.Text())[0].find("] 92/92"), std::string::npos);
    board->Tick();
    EXPECT_EQ(Frames(terminal.Text()), frames);
    g_nowMs += kBoardFrameMs.count();
    board->Tick();
    EXPECT_EQ(Frames(terminal.Text()), frames + 1);
    const std::vector<std::string> frame = LastFrame(terminal.Text());
    ASSERT_EQ(frame.size(), 3u);
    EXPECT_NE(frame[0].find("updating [####################] 92/92"), std::string::npos)
        << frame[0];
    // Nothing new: no frame.
    g_nowMs += 10 * kBoardFrameMs.count();
    board->Tick();
    EXPECT_EQ(Frames(terminal.Text()), frames + 1);
    // A result that needs nothing put off is drawn at once, its colour too.
    auto coloured = MakeStationBoard({.liveLines = true, .colour = true, .board = true}, nullptr,
                                     terminal.File(), &FakeNow);
    coloured->Arrived("/dev/hidraw2", "1-3.2", "");
    g_nowMs += kBoardFrameMs.count();
    coloured->Result(Outcome("/dev/hidraw2", kExitFailed, "Device Rom Erase error!"));
    EXPECT_NE(terminal.Text().find("\x1b[31mfailed: Device Rom Erase error!\x1b[0m"),
              std::string::npos);
}

#ifndef _WIN32
// A line longer than the terminal is wide would wrap, and the next picture
// would be drawn a line too low; a terminal made narrower has wrapped the
// lines it had, and the next picture goes back over all they take now.
TEST(StationBoard, ItsLinesFitTheTerminalAndAreDrawnAgainWhenItChangesItsSize) {
    int leader = -1, follower = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 24;
    ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, &size), 0);
    std::FILE* terminal = fdopen(follower, "w");
    ASSERT_NE(terminal, nullptr);
    g_nowMs = 1'000'000;
    std::size_t before = 0;
    std::string text;
    // What the board wrote: it writes each picture at once, so a short
    // wait with nothing more to read finds it all.
    const auto readAll = [&] {
        std::fflush(terminal);
        char buf[4096];
        for (pollfd p{leader, POLLIN, 0}; poll(&p, 1, 200) > 0;) {
            const ssize_t n = read(leader, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    };
    {
        auto board = MakeStationBoard({.liveLines = true, .colour = true, .board = true}, nullptr,
                                      terminal, &FakeNow);
        board->Arrived("/dev/hidraw2", "1-3.2", "ÄÖÜÄÖ");
        g_nowMs += kBoardFrameMs.count();
        board->Result(Outcome("/dev/hidraw2", kExitFailed, "Device Rom Write error!"));
        readAll();
        // 76 columns: every column at its width, and the status.
        std::string line = LastFrame(text).at(0);
        EXPECT_EQ(line, "1-3.2        /dev/hidraw2   ÄÖÜÄÖ" + std::string(12, ' ') +
                            "\x1b[31mfailed: Device Rom Write error!\x1b[0m\r");
        before = text.size();
        // Nothing new to draw, but the terminal is narrower now.
        size.ws_col = 60;
        ASSERT_EQ(ioctl(leader, TIOCSWINSZ, &size), 0);
        board->Tick();
        readAll();
    }
    std::fclose(terminal);
    close(leader);
    const std::string after = text.substr(before);
    // Back over the three rows the two lines take at 60 columns, and the
    // rest erased.
    EXPECT_EQ(after.rfind("\x1b[3A\r\x1b[J", 0), 0u) << after;
    const std::vector<std::string> frame = LastFrame(after);
    ASSERT_EQ(frame.size(), 2u) << after;
    // 59 columns: the node's column has given way to the status, which is
    // whole, in its colour.
    EXPECT_EQ(frame[0], "1-3.2 ÄÖÜÄÖ \x1b[31mfailed: Device Rom Write error!\x1b[0m\r");
}
#endif

}  // namespace
}  // namespace qv::cli
