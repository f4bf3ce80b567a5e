// A station's count of its results and the exit code they come to.
#include "cli/station_count.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

using namespace std::chrono_literals;

// Builds an Ending whose outcome holds the code, message and notIdentified flag; counts marks
// whether the ending may raise the station's exit code, and defaults to true.
Ending Ended(int code, const std::string& message = "", bool counts = true,
             bool notIdentified = false) {
    Ending ending;
    ending.outcome.exitCode = code;
    ending.outcome.message = message;
    ending.outcome.notIdentified = notIdentified;
    ending.counts = counts;
    return ending;
}

// Each case adds its endings in order to a fresh StationCount, then checks the five tallies, the
// running time and the exit code with no fault and no failed log.
TEST(StationCount, EachEndingHasItsCountAndOnlyUnitsRaiseTheCode) {
    struct Case {
        const char* what;
        std::vector<Ending> endings;
        StationTally tally;
        int code;
    };
    // For example, an ending of another kind (counts false) is still tallied as not identified but
    // leaves the code at kExitUpdated, while a silent one that counts raises it to kExitNoUnit.
    const Case cases[] = {
        {"updated and already current",
         {Ended(kExitUpdated, "Update and Verify OK!"), Ended(kExitUpdated, kAlreadyCurrentText)},
         {.done = 2},
         kExitUpdated},
        // Its plugging was counted when it was updated.
        {"confirmed after a restart",
         {Ended(kExitUpdated, "Update and Verify OK!"), Ended(kExitUpdated, kConfirmedText)},
         {.done = 1},
         kExitUpdated},
        {"refused", {Ended(kExitRefused, "in use")}, {.refused = 1}, kExitRefused},
        {"failed and not reached",
         {Ended(kExitFailed, "lost"), Ended(kExitNoUnit, "cannot open")},
         {.failed = 2},
         kExitFailed},
        // The silent one may be a unit of ours; another kind of device
        // does not count.
        {"not identified",
         {Ended(kExitNoUnit, "silent", true, true),
          Ended(kExitNoUnit, "another kind", false, true)},
         {.notIdentified = 2},
         kExitNoUnit},
        {"not identified, of another kind only",
         {Ended(kExitNoUnit, "another kind", false, true)},
         {.notIdentified = 1},
         kExitUpdated},
        {"stopped before the first erase",
         {Ended(kExitSignalBase + SIGINT, "interrupted")},
         {.notUpdated = 1},
         kExitSignalBase + SIGINT},
    };
    // A fixed start on the steady clock makes Tally(began + 90s) report exactly 90s of running.
    const auto began = std::chrono::steady_clock::time_point(1000s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new count for each case, so no tally carries over from the case before.
        StationCount count(began);
        for (const Ending& ending : c.endings) count.Add(ending);
        const StationTally tally = count.Tally(began + 90s);
        EXPECT_EQ(tally.done, c.tally.done);
        EXPECT_EQ(tally.failed, c.tally.failed);
        EXPECT_EQ(tally.refused, c.tally.refused);
        EXPECT_EQ(tally.notIdentified, c.tally.notIdentified);
        EXPECT_EQ(tally.notUpdated, c.tally.notUpdated);
        EXPECT_EQ(tally.running, 90s);
        EXPECT_EQ(count.ExitCode(false, false), c.code);
    }
}

// The station's own fault and a log it could not write raise the code,
// and never lower one that is higher.
TEST(StationCount, AFaultAndALogNotWrittenRaiseTheCode) {
    // unit is the code of the single ending added; faulted and logFailed go straight to ExitCode.
    struct Case {
        int unit;
        bool faulted;
        bool logFailed;
        int code;
    };
    // In the last case the signal's code, kExitSignalBase + SIGINT, stays as it is despite both a
    // fault and a failed log, because these only raise a lower code.
    const Case cases[] = {
        {kExitUpdated, true, false, kExitFailed},
        {kExitUpdated, false, true, kExitLogFailed},
        {kExitUpdated, true, true, kExitLogFailed},
        {kExitSignalBase + SIGINT, true, true, kExitSignalBase + SIGINT},
    };
    for (const Case& c : cases) {
        // The start time does not matter here, since Tally is never asked.
        StationCount count(std::chrono::steady_clock::time_point{});
        count.Add(Ended(c.unit));
        EXPECT_EQ(count.ExitCode(c.faulted, c.logFailed), c.code)
            << c.unit << " " << c.faulted << " " << c.logFailed;
    }
}

}  // namespace
}  // namespace qv::cli
