#include "ui/monitor_clock.h"

#include <utility>

#include "device/stoppable_sleep.h"

namespace qv {
namespace {

class RealClock final : public MonitorClock {
public:
    bool WaitFor(std::chrono::milliseconds duration, StopToken stop) override {
        // A plain sleep could not be woken by the stop request.
        return SleepFor(duration, std::move(stop));
    }
};

}  // namespace

std::shared_ptr<MonitorClock> MakeRealClock() {
    return std::make_shared<RealClock>();
}

}  // namespace qv
