// The station's rhythm and its bounds, which its steps go by.
#pragma once

#include <chrono>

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

}  // namespace qv::cli
