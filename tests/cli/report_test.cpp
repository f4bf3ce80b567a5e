/*
 * Checks what a Report made by MakeReport writes to two captured streams, results standing for
 * stdout and progress for stderr, in JSON, in plain text and with live lines redrawn in place, and
 * checks StyleFor's choice of style for a terminal or a file. Each test feeds the report the order
 * a run uses: Expect, then Arrived or UnitFound, then Progress steps, then Result, then Finish or
 * Left. Live-line redraws are throttled by a clock handed to MakeReport; FakeNow reads the global
 * g_nowMs, which tests set and advance, so the timing is exact and repeatable. Because g_nowMs is
 * shared by every test, each test that depends on time sets it first.
 */
#include "cli/report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/output_choice.h"
#include "tests/cli/captured_stream.h"

namespace qv::cli {
namespace {

// The live lines' clock, moved by the test.
std::atomic<long long> g_nowMs{0};
// Builds a time point g_nowMs milliseconds past the steady clock's epoch, so the report's 50 ms
// redraw limit follows the test rather than real time.
std::chrono::steady_clock::time_point FakeNow() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_nowMs.load()));
}

// A successful outcome: the multi-line message is joined with spaces in text output, and release
// 0x0115 is shown in JSON as "V1.15".
const UnitOutcome kUpdated{"/dev/hidraw3", kExitUpdated,
                           "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115", 0x003B3009,
                           0x0115};
// A failed outcome with no checksum, which JSON gives as null; its exit code comes out as 4.
const UnitOutcome kBroken{"/dev/hidraw5", kExitFailed, "Device Rom Update error!", std::nullopt,
                          0x0110};

// Sends 93 Progress calls, done = 0 through 92 inclusive, advancing the fake clock by stepMs
// before each, so with stepMs = 1 the steps span 92 ms from first to last.
void RunOneUpdate(Report& report, const UnitOutcome& outcome, int stepMs = 0) {
    report.Expect({outcome.device});
    report.UnitFound(outcome.device, 0x0110);
    for (int done = 0; done <= 92; ++done) {
        g_nowMs += stepMs;
        report.Progress(outcome.device, done, 92);
    }
    report.Result(outcome);
    report.Finish();
}

TEST(JsonReport, EveryEventIsOneObjectALineAndNothingElse) {
    Captured results, progress;
    auto report = MakeReport({.json = true}, results.File(), progress.File());
    RunOneUpdate(*report, kUpdated);
    report->Result(kBroken);
    report->Notice("no Quorvel unit found", kExitNoUnit);

    const std::vector<std::string> lines = results.Lines();
    // One unit event, 93 progress events, two results and one error make 97 lines; Finish adds no
    // line of its own in JSON.
    ASSERT_EQ(lines.size(), 1u + 93 + 2 + 1);
    std::vector<nlohmann::json> events;
    for (const std::string& line : lines) events.push_back(nlohmann::json::parse(line));
    EXPECT_EQ(events[0]["event"], "unit");
    EXPECT_EQ(events[0]["device"], "/dev/hidraw3");
    // A version code is written as its high byte, then a dot, then the low byte as two hex digits:
    // 0x0110 gives "V1.10" and 0x0A03 gives "VA.03".
    EXPECT_EQ(events[0]["version"], "V1.10");
    EXPECT_EQ(events[0]["version_code"], "0x0110");
    for (int done = 0; done <= 92; ++done) {
        // Offset by one for the unit event that comes first.
        const nlohmann::json& e = events[1 + static_cast<std::size_t>(done)];
        EXPECT_EQ(e["event"], "progress");
        EXPECT_EQ(e["done"], done);
        EXPECT_EQ(e["total"], 92);
    }
    // Index 94 is 1 + 93, the first event after the progress steps.
    const nlohmann::json& ok = events[94];
    EXPECT_EQ(ok["event"], "result");
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["exit_code"], 0);
    EXPECT_EQ(ok["message"], kUpdated.message);
    EXPECT_EQ(ok["checksum"], "0x003B3009");
    EXPECT_EQ(ok["version"], "V1.15");
    EXPECT_EQ(ok["version_code"], "0x0115");
    const nlohmann::json& broken = events[95];
    EXPECT_EQ(broken["ok"], false);
    EXPECT_EQ(broken["exit_code"], 4);
    EXPECT_EQ(broken["message"], "Device Rom Update error!");
    EXPECT_TRUE(broken["checksum"].is_null());
    EXPECT_EQ(events[96]["event"], "error");
    EXPECT_EQ(events[96]["exit_code"], 2);
    // In JSON every event goes to results, so the progress stream stays empty.
    EXPECT_TRUE(progress.Text().empty()) << progress.Text();
}

TEST(JsonReport, AListIsOneArray) {
    Captured results, progress;
    auto report = MakeReport({.json = true}, results.File(), progress.File());
    // Each entry gives device, whether it was opened, whether it was identified, type, version,
    // whether an update would be refused, why, port and serial; an empty string comes out in JSON
    // as null, as the checks on port, serial and why show.
    report->List(
        {{"/dev/hidraw3", true, true, 0x002C, 0x0110, false, "", "1-3.2", "QV0042"},
         {"/dev/hidraw4", true, false, 0x002D, 0x0A03, true, "not a Quorvel unit", "1-4", ""},
         {"/dev/hidraw5", false, false, std::nullopt, std::nullopt, true, "no access", "", ""}});
    const std::vector<std::string> lines = results.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json list = nlohmann::json::parse(lines[0]);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["device"], "/dev/hidraw3");
    EXPECT_EQ(list[0]["port"], "1-3.2");
    EXPECT_EQ(list[0]["serial"], "QV0042");
    EXPECT_EQ(list[1]["port"], "1-4");
    EXPECT_TRUE(list[1]["serial"].is_null());
    EXPECT_TRUE(list[2]["port"].is_null());
    EXPECT_EQ(list[0]["identified"], true);
    EXPECT_EQ(list[0]["type"], "0x002C");
    EXPECT_EQ(list[0]["version"], "V1.10");
    EXPECT_EQ(list[0]["version_code"], "0x0110");
    EXPECT_EQ(list[0]["update_refused"], false);
    EXPECT_TRUE(list[0]["why"].is_null());
    EXPECT_EQ(list[1]["version"], "VA.03");
    EXPECT_EQ(list[1]["update_refused"], true);
    EXPECT_EQ(list[1]["why"], "not a Quorvel unit");
    EXPECT_EQ(list[1]["opened"], true);
    EXPECT_EQ(list[2]["opened"], false);
    EXPECT_TRUE(list[2]["version"].is_null());
    EXPECT_TRUE(list[2]["type"].is_null());
}

TEST(TextReport, AListShowsEachInterfaceWhereItSitsAndADashForWhatItDidNotTell) {
    Captured results, progress;
    auto report = MakeReport({}, results.File(), progress.File());
    report->List(
        {{"/dev/hidraw3", true, true, 0x002C, 0x0110, false, "", "1-3.2", "QV0042"},
         {"/dev/hidraw5", false, false, std::nullopt, std::nullopt, true, "no access", "", ""}});
    const std::vector<std::string> lines = results.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Columns are padded to fixed widths; a port or serial that was not told shows as "-", and an
    // interface that could not be opened shows "(not opened)" and "no answer".
    EXPECT_EQ(lines[0],
              "/dev/hidraw3   1-3.2      QV0042         Quorvel unit      V1.10 (0x0110)   "
              "would update");
    EXPECT_EQ(lines[1],
              "/dev/hidraw5   -          -              (not opened)      no answer        "
              "refused: no access");
}

TEST(TextReport, OffATerminalProgressComesAtEachTenthAndTheResultOnStdout) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "plain");
        Captured results, progress;
        auto report = MakeReport({.quiet = quiet}, results.File(), progress.File());
        RunOneUpdate(*report, kUpdated);
        std::vector<std::string> expected;
        // Quiet drops the unit line and the progress lines, but the result still goes to stdout.
        if (!quiet) {
            expected.push_back("/dev/hidraw3: Quorvel unit V1.10");
            for (int tenth = 1; tenth <= 10; ++tenth) {
                // The first step at or past each tenth is the ceiling of tenth*92/10: tenth 1
                // gives (92+9)/10 = 10, tenth 10 gives (920+9)/10 = 92.
                const int done = (tenth * 92 + 9) / 10;  // the first step at or past it
                expected.push_back("/dev/hidraw3: " + std::to_string(tenth * 10) + "% (" +
                                   std::to_string(done) + " of 92)");
            }
        }
        EXPECT_EQ(progress.Lines(), expected);
        EXPECT_EQ(results.Lines(), std::vector<std::string>{
                                       "/dev/hidraw3: Update and Verify OK! CheckSum:0x003B3009 "
                                       "Release:0x0115"});
    }
}

TEST(TextReport, OffATerminalEachPluggingOfAStationHasItsProgressAndItsPortAndSerial) {
    Captured results, progress;
    auto report = MakeReport({}, results.File(), progress.File());
    // Two units in turn at the same node, each told from its start.
    for (const char* serial : {"QV0042", "QV0043"}) {
        // Arrived and Left around each unit start its progress again, so the same node's 10% and
        // 100% lines appear once per unit.
        report->Arrived("/dev/hidraw3", "1-3.2", serial);
        report->UnitFound("/dev/hidraw3", 0x0110);
        for (int done = 0; done <= 92; ++done) report->Progress("/dev/hidraw3", done, 92);
        UnitOutcome outcome = kUpdated;
        outcome.port = "1-3.2";
        outcome.serial = serial;
        report->Result(outcome);
        report->Left("/dev/hidraw3");
    }
    const std::vector<std::string> lines = progress.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "/dev/hidraw3: 10% (10 of 92)"), 2)
        << progress.Text();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "/dev/hidraw3: 100% (92 of 92)"), 2);
    EXPECT_EQ(results.Lines(),
              (std::vector<std::string>{"/dev/hidraw3 at 1-3.2, serial QV0042: Update and Verify "
                                        "OK! CheckSum:0x003B3009 Release:0x0115",
                                        "/dev/hidraw3 at 1-3.2, serial QV0043: Update and Verify "
                                        "OK! CheckSum:0x003B3009 Release:0x0115"}));
}

TEST(TextReport, OnATerminalTheLineIsRedrawnAtMostEvery50Ms) {
    Captured results, progress;
    // Set before MakeReport, since g_nowMs keeps whatever value an earlier test left.
    g_nowMs = 1'000'000;
    auto report = MakeReport({.liveLines = true}, results.File(), progress.File(), &FakeNow);
    RunOneUpdate(*report, kUpdated, /*stepMs=*/1);  // 92 steps over 92 ms
    const std::string text = progress.Text();
    std::size_t draws = 0;
    // Counts erase-line sequences, one for each line drawn.
    for (std::size_t at = text.find("\x1b[2K"); at != std::string::npos;
         at = text.find("\x1b[2K", at + 1)) {
        ++draws;
    }
    // Found, once within the 92 ms of steps, then the result and the end.
    EXPECT_GE(draws, 3u);
    // Three to five draws: the found line, about one more within the 92 ms of steps under the 50
    // ms limit, then the result and the end.
    EXPECT_LE(draws, 5u);
    // Colour codes begin ESC [ 3, and this report was made with live lines but no colour.
    EXPECT_EQ(text.find("\x1b[3"), std::string::npos) << "colour without being asked";
    // The last picture: the whole bar, the count, the time and the verdict.
    const std::string last = text.substr(text.rfind("\x1b[2K") + 4);
    EXPECT_EQ(last, "/dev/hidraw3  [##############################]  92/92  0:00.1  updated\n");
    // The results wait for the lines to be done.
    EXPECT_EQ(results.Lines().size(), 1u);
}

TEST(TextReport, OnATerminalAVerifiedUnitMatchesAndOneNeverReachedHasNoTime) {
    Captured results, progress;
    // Close to the clock's epoch, so an elapsed time taken from zero rather than from the unit's
    // start would show.
    g_nowMs = 40'000;  // the computer started 40 s ago
    auto report = MakeReport({.liveLines = true}, results.File(), progress.File(), &FakeNow);
    report->Expect({"/dev/hidraw2", "/dev/hidraw3", "/dev/hidraw4"});
    report->UnitFound("/dev/hidraw2", 0x0115);
    report->Progress("/dev/hidraw2", 83, 83);
    UnitOutcome match{"/dev/hidraw2", kExitUpdated, "matches the carried release", 0x003B3009,
                      0x0115};
    // An empty list of differing pages is shown as "matches", not "updated".
    match.differingPages = std::vector<int>{};
    report->Result(match);
    // An outcome that never reached the unit shows an empty bar, 0/0 and no time.
    report->Result({"/dev/hidraw3", kExitNoUnit, "cannot open /dev/hidraw3", {}, {}});
    // A Ctrl+C before its first erase: nothing was written to it.
    report->Result({"/dev/hidraw4", kExitSignalBase + 2, "Not updated: asked to end", {}, {}});
    report->Finish();
    const std::vector<std::string> frame = [&] {
        const std::string text = progress.Text();
        // The last move up three rows starts the final redraw of the three lines; adding 4 skips
        // that sequence.
        const std::string block = text.substr(text.rfind("\x1b[3A") + 4);
        std::vector<std::string> lines;
        // Splits on erase-line sequences and drops trailing newlines and carriage returns, leaving
        // just the drawn text.
        for (std::size_t at = block.find("\x1b[2K"); at != std::string::npos;) {
            const std::size_t next = block.find("\x1b[2K", at + 4);
            std::string line =
                block.substr(at + 4, next == std::string::npos ? next : next - at - 4);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            lines.push_back(line);
            at = next;
        }
        return lines;
    }();
    EXPECT_EQ(frame, (std::vector<std::string>{
                         "/dev/hidraw2  [##############################]  83/83  0:00.0  matches",
                         "/dev/hidraw3  [..............................]   0/0  not reached",
                         "/dev/hidraw4  [..............................]   0/0  not updated"}));
}

TEST(JsonReport, QuietLeavesOutUnitsAndProgressButNotWhatEndsOrWarns) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "plain");
        Captured results, progress;
        auto report = MakeReport({.json = true, .quiet = quiet}, results.File(), progress.File());
        // Sent before anything else, so the warning is the first event whether or not quiet is
        // set.
        report->Warning("the computer may suspend during the update");
        RunOneUpdate(*report, kUpdated);
        report->Notice("no Quorvel unit found", kExitNoUnit);
        std::vector<std::string> events;
        for (const std::string& line : results.Lines()) {
            events.push_back(nlohmann::json::parse(line)["event"]);
        }
        std::vector<std::string> expected = {"warning"};
        if (!quiet) {
            expected.push_back("unit");
            // Ninety-three progress events, one for each step from 0 to 92.
            expected.insert(expected.end(), 93, "progress");
        }
        expected.insert(expected.end(), {"result", "error"});
        EXPECT_EQ(events, expected);
        EXPECT_EQ(nlohmann::json::parse(results.Lines()[0]),
                  nlohmann::json({{"event", "warning"},
                                  {"message", "the computer may suspend during the update"}}));
    }
}

TEST(TextReport, AWarningIsSaidOnStderrAlsoWhenQuietAndAboveTheLiveLines) {
    const std::string said =
        "quorvel-update-cli: warning: the computer may suspend during the update\n";
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "plain");
        Captured results, progress;
        auto report = MakeReport({.quiet = quiet}, results.File(), progress.File());
        // The line break inside the warning is joined into one line, prefixed with the program's
        // name, and written to stderr even when quiet.
        report->Warning("the computer may suspend\nduring the update");
        EXPECT_EQ(progress.Text(), said);
        EXPECT_TRUE(results.Text().empty());
    }
    // On a terminal, told while the lines are up: it takes the place where
    // they began and they are drawn again below it, not over it.
    Captured results, progress;
    g_nowMs = 1'000'000;
    auto report = MakeReport({.liveLines = true}, results.File(), progress.File(), &FakeNow);
    report->Expect({"/dev/hidraw3", "/dev/hidraw5"});
    report->UnitFound("/dev/hidraw3", 0x0110);
    report->UnitFound("/dev/hidraw5", 0x0110);
    const std::size_t before = progress.Text().size();
    report->Warning("the computer may suspend during the update");
    const std::string drawn = progress.Text().substr(before);
    // The cursor moves up the block's two rows, the warning is written where the block began, and
    // the block is drawn again starting on the next row.
    EXPECT_EQ(drawn.rfind("\x1b[2A\r\x1b[2K" + said + "\r\x1b[2K/dev/hidraw3  [", 0), 0u) << drawn;
    EXPECT_NE(drawn.find("\n\r\x1b[2K/dev/hidraw5  ["), std::string::npos) << drawn;
    // The block below it is still two lines high.
    report->Progress("/dev/hidraw3", 92, 92);
    g_nowMs += 100;
    report->Result(kUpdated);
    // A later redraw still moves up two rows, so the warning line is not counted as part of the
    // block.
    EXPECT_NE(progress.Text().find("\x1b[2A", before + drawn.size()), std::string::npos);
}

#ifndef _WIN32
// A pseudo-terminal stands in for the terminal; Windows has none to offer.
TEST(ReportStyle, LiveLinesAndColourOnlyOnATerminalAndNeverWithNoColor) {
    int leader = -1, follower = -1;
    // The follower end is a real terminal for StyleFor to detect; the leader is kept open only so
    // that end stays alive.
    ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
    std::FILE* terminal = fdopen(follower, "w");
    std::FILE* file = std::tmpfile();
    unsetenv("NO_COLOR");
    EXPECT_TRUE(StyleFor(false, false, terminal).liveLines);
    EXPECT_TRUE(StyleFor(false, false, terminal).colour);
    // A true first argument turns live lines off even on a terminal.
    EXPECT_FALSE(StyleFor(true, false, terminal).liveLines) << "JSON is for machines";
    EXPECT_FALSE(StyleFor(false, false, file).liveLines);
    EXPECT_FALSE(StyleFor(false, false, file).colour);
    // NO_COLOR set to any value, including an empty one, turns off colour but leaves live lines
    // on.
    for (const char* value : {"1", ""}) {
        setenv("NO_COLOR", value, 1);
        EXPECT_TRUE(StyleFor(false, false, terminal).liveLines);
        EXPECT_FALSE(StyleFor(false, false, terminal).colour) << "NO_COLOR=" << value;
    }
    // Unset again so later tests in the same process see the usual environment.
    unsetenv("NO_COLOR");
    std::fclose(file);
    std::fclose(terminal);
    close(leader);
}
#endif

}  // namespace
}  // namespace qv::cli
