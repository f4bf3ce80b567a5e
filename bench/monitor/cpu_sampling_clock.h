// The monitor's real clock, sampling the calling thread's CPU time at every
// wait: it runs on the monitor thread, so this is the monitor's own CPU time.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "device/stop.h"
#include "ui/monitor_clock.h"

namespace qv::bench {

class CpuSamplingClock final : public MonitorClock {
public:
    bool WaitFor(std::chrono::milliseconds d, qv::StopToken stop) override {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        m_cpuNs.store(static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec);
        return m_real->WaitFor(d, stop);
    }
    long long CpuNs() const { return m_cpuNs.load(); }

private:
    std::shared_ptr<MonitorClock> m_real = MakeRealClock();
    std::atomic<long long> m_cpuNs{0};
};

}  // namespace qv::bench
