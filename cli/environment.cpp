/*
 * Gives the default bus wait, which hears no hotplug and just sleeps the timeout, handing on the
 * stop token.
 */
#include "cli/environment.h"

#include <utility>

#include "device/stoppable_sleep.h"

namespace qv::cli {

BusWait SleepingBusWait() {
    return [](std::chrono::milliseconds timeout, StopToken stop) {
        SleepFor(timeout, std::move(stop));
    };
}

}  // namespace qv::cli
