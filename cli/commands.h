// The two commands of the command line, over the same device link and
// update procedure as the window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/report.h"
#include "device/hid_seam.h"

namespace qv::cli {

// How often the bus is walked while --wait waits for a unit.
inline constexpr std::chrono::milliseconds kWaitPollIntervalMs{100};
// With --all, how long no further unit must appear, after the first one
// did, before the rest of a tray plugged in at the same time counts as in.
inline constexpr std::chrono::milliseconds kAllSettleMs{1000};

// Blocks until something may have appeared on the bus, `timeout` has passed,
// or `stop` was requested. A hotplug source wakes it early; the default just
// sleeps the timeout.
using BusWait = std::function<void(std::chrono::milliseconds timeout, std::stop_token stop)>;
BusWait SleepingBusWait();
// The nodes whose removal the system has announced since the last call, in
// the order it did; a bus without announcements has none.
using RemovedNodes = std::function<std::vector<std::string>()>;

struct Environment {
    std::shared_ptr<HidBus> bus;
    Report& report;
    BusWait waitForBus = SleepingBusWait();
    std::stop_token stop = {};
    RemovedNodes removedNodes = {};
    // Once the command's units are done, before a signal held meanwhile may
    // end the program: what must still be written out or told.
    std::function<void()> finish = {};
    // The clock of the command's own timing (a station's retries, its
    // settle time, its rate); a test gives one of its own.
    std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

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
