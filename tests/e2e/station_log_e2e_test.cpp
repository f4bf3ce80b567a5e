// The station's results log against a file whose writes and syncs are
// held: a result that anyone may have seen (a line on stdout, a JSON event,
// the board) must already be in the log and on the disk, so that a power
// cut loses no result that was shown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_program.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/held_file.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Held = HeldFile::Held;

// How long a write or a sync is held once the program has reached it: time
// enough for a result shown too early to come out (the board draws at most
// four times a second). Only a program that breaks the rule is slowed by it.
constexpr auto kHoldTime = 1000ms;

// Anything that tells a unit's result: its line, its JSON event, its port's
// line on the board, the board's tally.
bool ShowsAResult(const std::string& output) {
    for (const char* mark :
         {"Update and Verify OK!", "\"event\":\"result\"", "OK V1.15", "1 done"}) {
        if (output.find(mark) != std::string::npos) return true;
    }
    return false;
}

class StationLogEndToEnd : public EndToEnd {
protected:
    // Waits, bounded by the program's own timeout, until the log's oldest
    // request held is of `kind`; fails if a result is shown meanwhile.
    static bool AwaitHeld(HeldFile& log, Held kind, Program& station) {
        const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
        while (!log.Holds(kind)) {
            if (ShowsAResult(station.OutSoFar())) {
                ADD_FAILURE() << "a result was shown before its line was written and synced:\n"
                              << station.OutSoFar();
                return false;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the log was not "
                              << (kind == Held::kWrite ? "written" : "synced");
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    static bool AwaitShown(Program& station) {
        const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
        while (!ShowsAResult(station.OutSoFar())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

TEST_F(StationLogEndToEnd, NoResultIsShownBeforeItsLineIsWrittenAndSynced) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        Program::Output output;
    } cases[] = {
        {"lines", {"station"}, Program::Output::kRead},
        {"json", {"station", "--json"}, Program::Output::kRead},
        {"board", {"station"}, Program::Output::kTerminal},
    };
    int node = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldFile log("results.jsonl");
        ASSERT_TRUE(log.Error().empty()) << log.Error();
        auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
        unit->SetVersionAfterUpdate(0x0115);
        AddUnit(node, unit);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--log", log.Path()});
        Program station(args, c.output);
        ASSERT_GT(station.Pid(), 0);

        for (const Held step : {Held::kWrite, Held::kSync}) {
            ASSERT_TRUE(AwaitHeld(log, step, station));
            std::this_thread::sleep_for(kHoldTime);
            ASSERT_FALSE(ShowsAResult(station.OutSoFar()))
                << "shown while its line was held in its "
                << (step == Held::kWrite ? "write" : "sync") << ":\n"
                << station.OutSoFar();
            log.LetThrough();
        }
        ASSERT_TRUE(AwaitShown(station)) << station.OutSoFar();
        // One line, and the sync that covers it.
        EXPECT_EQ(log.SyncCount(), 1u);
        const std::string synced = log.SyncedContent();
        ASSERT_FALSE(synced.empty());
        EXPECT_EQ(synced, log.Content());
        EXPECT_EQ(synced.find('\n'), synced.size() - 1) << synced;
        const nlohmann::json line = nlohmann::json::parse(synced, nullptr, false);
        EXPECT_EQ(line.value("result", ""), "updated") << synced;
        EXPECT_EQ(line.value("port", ""), HidrawRig::DefaultPort(node)) << synced;

        station.Signal(SIGTERM);
        EXPECT_EQ(station.ExitCode(), 0) << station.Out();
        ASSERT_TRUE(rig->Unplug(node));
        ++node;
    }
}

}  // namespace
}  // namespace qv::e2e
