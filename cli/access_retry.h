// A unit that cannot be opened when it arrives (no access to its node yet,
// or another program holds it) is tried again while it stays plugged in,
// every kAccessRetryMs for up to kStationAccessWaitMs from its arrival.
#pragma once

#include <chrono>

#include "cli/pluggings.h"
#include "cli/report.h"

namespace qv::cli {

// Whether a plugging whose unit could not be opened is tried again rather
// than told: while it stays plugged in, for kStationAccessWaitMs from its
// arrival, and not once the station stops.
bool TryAgainLater(const Plugging& plugging, bool stopping,
                   std::chrono::steady_clock::time_point now);

// Sets its next try kAccessRetryMs from `now`; the first time, tells the
// user that it is waited for.
void WaitForAccess(Plugging& plugging, std::chrono::steady_clock::time_point now, Report& report);

// Whether its next try is due, on a walk at `now` that listed it.
bool RetryDue(const Plugging& plugging, std::chrono::steady_clock::time_point now);

// The walk's rhythm, or sooner where a unit is to be tried again.
std::chrono::milliseconds UntilNextWalk(const Pluggings& pluggings,
                                        std::chrono::steady_clock::time_point now);

}  // namespace qv::cli
