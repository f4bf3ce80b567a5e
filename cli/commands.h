// The two commands of the command line, over the same device link and
// update procedure as the window.
#pragma once

#include <chrono>
#include <memory>

#include "cli/cli_options.h"
#include "cli/environment.h"
#include "device/hid_seam.h"

namespace qv::cli {

// How often the bus is walked while --wait waits for a unit.
inline constexpr std::chrono::milliseconds kWaitPollIntervalMs{100};
// With --all, how long no further unit must appear, after the first one
// did, before the rest of a tray plugged in at the same time counts as in.
inline constexpr std::chrono::milliseconds kAllSettleMs{1000};

// Lists every interface with the unit's ids that the options select; opens
// no other. Returns the exit code.
int RunList(const Environment& env, const Options& options = {});

// Puts the carried release onto the unit or units the options name.
// Returns the exit code (the highest of all units).
int RunUpdate(const Environment& env, const Options& options);

// The bus the options ask for: the real HID bus, or simulated units.
std::shared_ptr<HidBus> MakeBus(const Options& options);
// How --wait waits on that bus: woken by the system's hotplug events where
// there are any. Made before the first look at the bus, so a unit that
// arrives between that look and the wait is not missed.
// `removed`, where given, is then set to what tells the station's removals.
BusWait MakeBusWait(const Options& options, RemovedNodes* removed = nullptr);

}  // namespace qv::cli
