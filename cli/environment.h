// What a command works with: the bus, its user's report, how it waits for
// the bus, what stops it, and its clock. Below the commands and the units'
// runner alike.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/report.h"
#include "device/hid_seam.h"
#include "device/stop.h"

namespace qv::cli {

// Blocks until something may have appeared on the bus, `timeout` has passed,
// or `stop` was requested. A hotplug source wakes it early; the default just
// sleeps the timeout.
using BusWait = std::function<void(std::chrono::milliseconds timeout, StopToken stop)>;
BusWait SleepingBusWait();
// The nodes whose removal the system has announced since the last call, in
// the order it did; a bus without announcements has none.
using RemovedNodes = std::function<std::vector<std::string>()>;

struct Environment {
    std::shared_ptr<HidBus> bus;
    Report& report;
    BusWait waitForBus = SleepingBusWait();
    StopToken stop = {};
    RemovedNodes removedNodes = {};
    // Once the command's units are done, before a signal held meanwhile may
    // end the program: what must still be written out or told.
    std::function<void()> finish = {};
    // The clock of the command's own timing (a station's retries, its
    // settle time, its rate); a test gives one of its own.
    std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

}  // namespace qv::cli
