// station: a bench's program. It runs until stopped, and updates every unit
// as it is plugged in, each on a thread of its own, once per plugging.
#pragma once

#include "cli/cli_options.h"
#include "cli/environment.h"
#include "cli/station_timing.h"

namespace qv::cli {

// Returns once stopped (a signal, env.stop, or a log that cannot be
// written) and every unit being written is done: 0 when no unit failed,
// else the highest code of any unit.
int RunStation(const Environment& env, const Options& options);

}  // namespace qv::cli
