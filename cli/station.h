// station: a bench's program. It runs until stopped, and updates every unit
// as it is plugged in, each on a thread of its own, once per plugging.
#pragma once

#include <chrono>

#include "cli/commands.h"

namespace qv::cli {

// The bus is walked at least this often, for units whose arrival no event
// announces (no udev, no device notifications) and for units pulled.
inline constexpr std::chrono::milliseconds kStationWalkMs{1000};

// Returns once stopped (a signal, env.stop, or a log that cannot be
// written) and every unit being written is done: 0 when no unit failed,
// else the highest code of any unit.
int RunStation(const Environment& env, const Options& options);

}  // namespace qv::cli
