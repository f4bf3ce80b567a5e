// station: a bench's program. It runs until stopped, and updates every unit
// as it is plugged in, each on a thread of its own, once per plugging.
#pragma once

#include <chrono>

#include "cli/cli_options.h"
#include "cli/environment.h"

namespace qv::cli {

// The bus is walked at least this often, for units whose arrival no event
// announces (no udev, no device notifications) and for units pulled.
inline constexpr std::chrono::milliseconds kStationWalkMs{1000};

// A plugging has left once this many walks in a row have not listed it,
// when no removal was announced for it.
inline constexpr int kWalksToLeave = 2;

// A unit that comes back to the port of a plugging that has ended, with its
// serial, within this long after that plugging was last seen, is that
// plugging still (it restarted after its update): when it holds the
// carried release it is confirmed by reads alone and never written again.
// Long enough for a unit's restart and a slow hub's enumeration.
inline constexpr std::chrono::milliseconds kRestartSettleMs{10000};

// A unit that cannot be opened when it arrives (udev has not given access
// to its node yet, or another program holds it) is tried again every
// kAccessRetryMs while it stays plugged in, for this long from its arrival:
// long enough for udev on a busy machine, and for an operator to close a
// window that shows the unit. Then its last try is its result.
inline constexpr std::chrono::milliseconds kStationAccessWaitMs{30000};

// Returns once stopped (a signal, env.stop, or a log that cannot be
// written) and every unit being written is done: 0 when no unit failed,
// else the highest code of any unit.
int RunStation(const Environment& env, const Options& options);

}  // namespace qv::cli
