// A sleep that a stop request ends at once.
#pragma once

#include <chrono>
#include <mutex>

#include "device/stop.h"

namespace qv {

// Sleeps for `duration` or until `stop` is requested; false on the stop.
// Nothing else notifies the wait, so it ends only at the deadline or on
// the stop.
inline bool SleepFor(std::chrono::milliseconds duration, const StopToken& stop) {
    std::mutex mutex;
    StopCondition woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace qv
