// What a unit says of itself (its node, port and serial as the bus lists
// them) reaches the text output as text only, whichever command shows it and
// whether the live lines or the station board draw it; the JSON output
// carries it exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/cli_options.h"
#include "cli/commands.h"
#include "cli/output_choice.h"
#include "cli/report.h"
#include "cli/station_board.h"
#include "cli/verify.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/cli/captured_stream.h"
#include "tests/cli/foreign_text.h"

namespace qv::cli {
namespace {

using test::kHostileText;
using test::kHostileUtf8;
using test::OnlyText;
using test::WithoutOwnMoves;

// Fake milliseconds since the clock's epoch, advanced by hand; atomic so that it can be read from
// any thread.
std::atomic<long long> g_nowMs{0};
std::chrono::steady_clock::time_point FakeNow() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_nowMs.load()));
}

// Two units whose node, port and serial hold escape sequences, C1 and DEL;
// the first's also bytes that are no UTF-8.
std::shared_ptr<sim::SimBus> HostileBus() {
    // Unit 0 gets the full hostile text in its node, port and serial, and unit 1 only its UTF-8
    // part.
    auto bus = std::make_shared<sim::SimBus>();
    for (int i = 0; i < 2; ++i) {
        auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
        unit->SetVersionAfterUpdate(0x0115);
        const std::string& text = i == 0 ? kHostileText : kHostileUtf8;
        bus->Add("/dev/hidraw" + std::to_string(i) + text, 0x0079, 0x1836, unit, "1-" + text, text);
    }
    return bus;
}

// Runs the command with --all so that both hostile units are reached.
int RunCommand(Options::Command command, const std::shared_ptr<HidBus>& bus, Report& report) {
    Options options;
    options.command = command;
    options.all = true;
    const Environment env{bus, report};
    switch (command) {
        case Options::Command::kList:
            return RunList(env, options);
        case Options::Command::kVerify:
            return RunVerify(env, options);
        default:
            return RunUpdate(env, options);
    }
}

TEST(ForeignText, ReachesTheTextOutputOfEveryCommandAsTextOnly) {
    const struct {
        const char* what;
        Options::Command command;
        bool liveLines;
    } cases[] = {
        {"list", Options::Command::kList, false},
        {"update", Options::Command::kUpdate, false},
        {"update, live lines", Options::Command::kUpdate, true},
        {"verify", Options::Command::kVerify, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Captured results, progress;
        auto report =
            MakeReport({.liveLines = c.liveLines}, results.File(), progress.File(), FakeNow);
        RunCommand(c.command, HostileBus(), *report);
        // Finish is called here because the command itself is not checked to call it, and it
        // completes the output.
        report->Finish();
        EXPECT_TRUE(OnlyText(results.Text()));
        // The report's own cursor moves and colours are removed first; whatever is left must be
        // printable text.
        EXPECT_TRUE(OnlyText(WithoutOwnMoves(progress.Text())));
        // What was replaced still shows where it stood.
        const std::string shown = results.Text() + progress.Text();
        // Each replaced byte is expected to stand in the node name where it was, so the shown text
        // still lines up with the original.
        EXPECT_NE(shown.find("/dev/hidraw0SN?[2J?]0;owned??31m?"), std::string::npos) << shown;
        if (c.command == Options::Command::kList) {
            // Only the list command prints the port and the serial, so only there are they
            // checked.
            EXPECT_NE(shown.find(" 1-SN?[2J"), std::string::npos) << shown;
            EXPECT_NE(shown.find(" SN?[2J?]0;owned??31m??????? "), std::string::npos) << shown;
        }
    }
}

TEST(ForeignText, ReachesTheJsonOutputExactly) {
    Captured results, progress;
    auto report = MakeReport({.json = true}, results.File(), progress.File());
    RunCommand(Options::Command::kList, HostileBus(), *report);
    // Unit 1 holds only valid UTF-8, so its node, port and serial must come back from the JSON
    // unchanged.
    const nlohmann::json listed = nlohmann::json::parse(results.Text());
    ASSERT_EQ(listed.size(), 2u) << results.Text();
    EXPECT_EQ(listed[1]["serial"], kHostileUtf8);
    EXPECT_EQ(listed[1]["port"], "1-" + kHostileUtf8);
    EXPECT_EQ(listed[1]["device"], "/dev/hidraw1" + kHostileUtf8);
}

TEST(ForeignText, ReachesTheStationBoardAsTextOnly) {
    Captured results, terminal;
    // The station board gets its own result and terminal streams and the fake clock.
    auto board = MakeStationBoard({}, results.File(), terminal.File(), FakeNow);
    const std::string device = "/dev/hidraw2" + kHostileText;
    board->Arrived(device, "1-2", kHostileText);
    board->UnitFound(device, 0x0110);
    UnitOutcome failed;
    failed.device = device;
    failed.exitCode = kExitFailed;
    failed.message = "Device Rom Erase error!\n" + kHostileText;
    board->Result(failed);
    board->Warning(kHostileText);
    // Advancing the fake clock by 1000 ms before Tick lets the board redraw with time passed.
    g_nowMs += 1000;
    board->Tick();
    EXPECT_TRUE(OnlyText(WithoutOwnMoves(terminal.Text())));
    EXPECT_TRUE(OnlyText(results.Text()));
    EXPECT_NE(terminal.Text().find("SN?[2J?]0;"), std::string::npos) << terminal.Text();
    // The two-line failure message is expected as one line, its line break replaced by a space
    // before the hostile text.
    EXPECT_NE(results.Text().find("Erase error! SN?[2J"), std::string::npos) << results.Text();
}

}  // namespace
}  // namespace qv::cli
