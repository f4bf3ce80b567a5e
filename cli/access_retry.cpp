/*
 * Decides whether a unit that could not be opened is tried again, schedules those tries, and
 * shortens the station's wait between bus walks so that a due try is not late. TryAgainLater makes
 * the choice. WaitForAccess sets retryAt and uses retryTold so the warning is given once per
 * plugging. RetryDue and UntilNextWalk then read retryAt.
 */
#include "cli/access_retry.h"

#include <algorithm>
#include <string>

namespace qv::cli {

bool TryAgainLater(const Plugging& plugging, bool stopping,
                   std::chrono::steady_clock::time_point now) {
    return !stopping && MayOpenLater(plugging.work.ending.unopened) && !plugging.Left() &&
           now - plugging.arrived < kStationAccessWaitMs;
}

void WaitForAccess(Plugging& plugging, std::chrono::steady_clock::time_point now, Report& report) {
    UnitWork& work = plugging.work;
    work.finished.store(false);
    work.retryAt = now + kAccessRetryMs;
    if (work.retryTold) return;
    work.retryTold = true;
    report.Warning(work.ending.outcome.message +
                   "; it is tried again while it stays plugged in, for up to " +
                   std::to_string(kStationAccessWaitMs.count() / 1000) + " s");
}

bool RetryDue(const Plugging& plugging, std::chrono::steady_clock::time_point now) {
    return plugging.work.retryAt && plugging.Listed() && now >= *plugging.work.retryAt;
}

std::chrono::milliseconds UntilNextWalk(const Pluggings& pluggings,
                                        std::chrono::steady_clock::time_point now) {
    std::chrono::milliseconds wait = kStationWalkMs;
    for (const Plugging& plugging : pluggings) {
        if (!plugging.work.retryAt) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*plugging.work.retryAt - now);
        // Clamping keeps the smallest wait seen so far. A try that is already overdue has a
        // negative `left`, which clamps to 0, so the next walk comes at once.
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    return wait;
}

}  // namespace qv::cli
