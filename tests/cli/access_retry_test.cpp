// The station's rule for a unit that could not be opened yet: whether it is
// tried again, and how long the station then waits.
#include "cli/access_retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A fixed point 1000 s after the steady clock's epoch, so each "now" and each retry time is built
// as an offset from it and does not depend on the real clock; the -20ms offset below still gives a
// valid time.
constexpr TimePoint kArrived{1000s};

// Each case differs from a base plugging (refused with no access or busy, 1 s after arrival, no
// missed walks, no removal, station running) in one field, and states whether TryAgainLater still
// asks for another try.
TEST(AccessRetry, TriedAgainWhileNoAccessOrHeldElsewhereAndPluggedInWithinItsBound) {
    struct Case {
        const char* what;
        OpenFailure unopened;
        // Added to kArrived to form the time passed to TryAgainLater: kStationAccessWaitMs - 1ms
        // still retries while kStationAccessWaitMs exactly does not, so the bound is exclusive.
        std::chrono::milliseconds since;  // its arrival
        // One missed walk still retries; kWalksToLeave missed walks do not.
        int missedWalks;
        bool gone;
        bool stopping;
        bool again;
    };
    const Case cases[] = {
        {"no access", OpenFailure::kNoAccess, 1s, 0, false, false, true},
        {"held by another program", OpenFailure::kBusy, 1s, 0, false, false, true},
        {"just within its bound", OpenFailure::kNoAccess, kStationAccessWaitMs - 1ms, 0, false,
         false, true},
        {"one walk missed it", OpenFailure::kNoAccess, 1s, 1, false, false, true},
        {"opened, then failed", OpenFailure::kNone, 1s, 0, false, false, false},
        {"nothing at its node", OpenFailure::kGone, 1s, 0, false, false, false},
        {"its bound has passed", OpenFailure::kNoAccess, kStationAccessWaitMs, 0, false, false,
         false},
        {"walks missed it until it left", OpenFailure::kBusy, 1s, kWalksToLeave, false, false,
         false},
        {"its removal was announced", OpenFailure::kBusy, 1s, 1, true, false, false},
        {"the station stops", OpenFailure::kNoAccess, 1s, 0, false, true, false},
    };
    for (const Case& c : cases) {
        Plugging plugging;
        plugging.arrived = kArrived;
        plugging.missedWalks = c.missedWalks;
        plugging.gone = c.gone;
        plugging.work.ending.unopened = c.unopened;
        // c.what names the failing case, since every case runs in the same test.
        EXPECT_EQ(TryAgainLater(plugging, c.stopping, kArrived + c.since), c.again) << c.what;
    }
}

// UntilNextWalk returns the smaller of kStationWalkMs and the time to the soonest retryAt, and 0
// when one is already past: {80ms, 30ms} gives 30ms, {-20ms, 50ms} gives 0ms.
TEST(AccessRetry, TheStationWaitsTheWalksRhythmOrUntilTheNextTryIsDue) {
    struct Case {
        const char* what;
        std::vector<std::chrono::milliseconds> tries;  // from now
        std::chrono::milliseconds wait;
    };
    const Case cases[] = {
        {"none to try", {}, kStationWalkMs},
        {"the soonest of two", {80ms, 30ms}, 30ms},
        {"one later than the walk", {kStationWalkMs + 5s}, kStationWalkMs},
        {"one overdue", {-20ms, 50ms}, 0ms},
    };
    for (const Case& c : cases) {
        Pluggings pluggings;
        for (const std::chrono::milliseconds at : c.tries) {
            HidInterfaceInfo info;
            // The offset gives each of a case's pluggings its own path and instance, e.g. 80ms
            // gives "/dev/hidraw80" and -20ms gives "/dev/hidraw-20".
            info.path = "/dev/hidraw" + std::to_string(at.count());
            info.instance = info.path;
            // Add hands back the stored plugging, and its retry time is set in place.
            pluggings.Add(info, kArrived).work.retryAt = kArrived + at;
        }
        // Now is kArrived, so each retryAt lies exactly its offset from now.
        EXPECT_EQ(UntilNextWalk(pluggings, kArrived), c.wait) << c.what;
    }
}

}  // namespace
}  // namespace qv::cli
