#include "ui/monitor_clock.h"

#include <condition_variable>
#include <mutex>

namespace qv {
namespace {

class RealClock final : public MonitorClock {
public:
    bool WaitFor(std::chrono::milliseconds duration, std::stop_token stop) override {
        // A plain sleep could not be woken by the stop request; a wait on a
        // condition variable with the stop token can, and nothing else ever
        // notifies it, so it returns only at the deadline or on the stop.
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop, duration, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<MonitorClock> MakeRealClock() {
    return std::make_shared<RealClock>();
}

}  // namespace qv
