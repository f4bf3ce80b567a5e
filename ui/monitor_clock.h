// The monitor's sense of time. Its rhythm comes from this seam so that tests
// can run it on virtual time; the program uses the real clock.
#pragma once

#include <chrono>
#include <memory>

#include "device/stop.h"

namespace qv {

class MonitorClock {
public:
    virtual ~MonitorClock() = default;

    // Waits `duration`; returns false at once when `stop` is requested
    // (before or during the wait), true when the full duration has passed.
    // The monitor's token is requested by a hotplug event too, which is how
    // an event cuts a wait short on any clock, virtual ones included.
    virtual bool WaitFor(std::chrono::milliseconds duration, StopToken stop) = 0;
};

// Sleeps on the steady clock; a stop request wakes it immediately.
std::shared_ptr<MonitorClock> MakeRealClock();

}  // namespace qv
