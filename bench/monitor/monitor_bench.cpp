// Measures, in real time against the simulated unit with its 1 ms USB frame
// timing: plug to the unit shown, unplug to the fields cleared, stop request
// to thread end in each state, and the monitor thread's CPU time while
// attached. Prints figures; asserts nothing.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/monitor/cpu_sampling_clock.h"
#include "device/device_link.h"
#include "sim/sim_bus.h"
#include "ui/device_monitor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::sim::SimBus;
using qv::sim::SimulatedUnit;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Remembers when the window state last changed, for the waits below.
class TimedView final : public qv::MonitorView {
public:
    void SetDeviceText(const std::string& text) override {
        Update([&] { m_device = text; });
    }
    void SetDeviceVersionText(const std::string&) override {}
    void EnableUpdate(bool enabled) override {
        Update([&] { m_enabled = enabled; });
    }
    void SetProgressPos(int pos) override {
        Update([&] { m_progressReset = pos == 0; });
    }

    // Waits until the unit is shown (Update enabled, its last call of that
    // pass) and returns when that happened.
    Clock::time_point AwaitShown() {
        return Await([&] { return m_enabled && m_device == qv::kIdentifiedUnitText; });
    }
    // Waits until the fields are cleared (progress reset, the last call).
    Clock::time_point AwaitCleared() {
        return Await([&] { return !m_enabled && m_device.empty() && m_progressReset; });
    }
    std::size_t Changes() {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    Clock::time_point AwaitChangeAfter(std::size_t changes) {
        return Await([&] { return m_changes > changes; });
    }
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_device.clear();
        m_enabled = false;
        m_progressReset = false;
    }

private:
    void Update(const std::function<void()>& change) {
        {
            std::lock_guard lock(m_mutex);
            change();
            ++m_changes;
            m_changedAt = Clock::now();
        }
        m_changed.notify_all();
    }
    Clock::time_point Await(const std::function<bool()>& done) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 5s, done)) {
            std::fprintf(stderr, "view never reached the expected state\n");
            std::exit(1);
        }
        return m_changedAt;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_device;
    bool m_enabled = false;
    bool m_progressReset = false;
    std::size_t m_changes = 0;
    Clock::time_point m_changedAt;
};

using qv::bench::CpuSamplingClock;

struct Rig {
    explicit Rig(bool plugged, std::shared_ptr<qv::MonitorClock> clock = qv::MakeRealClock(),
                 bool frameTiming = true) {
        unit->SetFrameTiming(frameTiming);
        if (!plugged) unit->Unplug();
        link = std::make_shared<qv::DeviceLink>(SimBus::WithUnit(unit));
        monitor = std::make_unique<qv::DeviceMonitor>(link, view, std::move(clock));
    }
    std::shared_ptr<SimulatedUnit> unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
    std::shared_ptr<qv::DeviceLink> link;
    std::shared_ptr<TimedView> view = std::make_shared<TimedView>();
    std::unique_ptr<qv::DeviceMonitor> monitor;
};

struct Stats {
    std::vector<double> ms;
    void Print(const char* what, const char* goal) {
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double v : ms) sum += v;
        std::printf("%-58s n=%2zu  min %7.1f  median %7.1f  mean %7.1f  max %7.1f ms  (goal %s)\n",
                    what, ms.size(), ms.front(), ms[ms.size() / 2], sum / ms.size(), ms.back(),
                    goal);
    }
};

std::mt19937 g_rng(2026);
std::chrono::milliseconds RandomMs(int below) {
    return std::chrono::milliseconds(g_rng() % static_cast<unsigned>(below));
}

void PlugToShown(int trials) {
    Stats s;
    Rig rig(false);
    rig.monitor->Start();
    for (int i = 0; i < trials; ++i) {
        std::this_thread::sleep_for(RandomMs(1000));  // any phase of the 1 s rhythm
        const auto plugged = Clock::now();
        rig.unit->Plug();
        s.ms.push_back(Ms(rig.view->AwaitShown() - plugged));
        rig.unit->Unplug();
        rig.view->AwaitCleared();
        rig.view->Reset();
    }
    s.Print("plug -> unit shown", "<= ~1050");
}

void UnplugToCleared(int trials) {
    Stats s;
    Rig rig(true);
    rig.monitor->Start();
    rig.view->AwaitShown();
    for (int i = 0; i < trials; ++i) {
        std::this_thread::sleep_for(RandomMs(200));  // any phase of the probe rhythm
        const auto unplugged = Clock::now();
        rig.unit->Unplug();
        s.ms.push_back(Ms(rig.view->AwaitCleared() - unplugged));
        rig.view->Reset();
        rig.unit->Plug();
        rig.view->AwaitShown();
    }
    s.Print("unplug -> fields cleared", "<= ~250");
}

// Times Stop() in a state set up by `arrange`; Stop() returns once the
// thread has cleared its marker (or gives up after its bound).
void StopIn(const char* state, int trials, const std::function<void(Rig&)>& arrange,
            bool plugged = true) {
    Stats s;
    int stillRunning = 0;
    for (int i = 0; i < trials; ++i) {
        Rig rig(plugged);
        arrange(rig);
        const auto asked = Clock::now();
        rig.monitor->Stop();
        s.ms.push_back(Ms(Clock::now() - asked));
        stillRunning += rig.monitor->IsRunning() ? 1 : 0;
    }
    const std::string what = std::string("stop -> thread end, ") + state;
    s.Print(what.c_str(), "<= 150");
    if (stillRunning)
        std::printf("    %d of %d runs had not ended within the bound\n", stillRunning, trials);
}

void StopFigures(int trials) {
    StopIn(
        "searching", trials,
        [](Rig& r) {
            r.monitor->Start();
            std::this_thread::sleep_for(RandomMs(900));
        },
        false);
    StopIn("attached", trials, [](Rig& r) {
        r.monitor->Start();
        r.view->AwaitShown();
        std::this_thread::sleep_for(RandomMs(200));
    });
    StopIn("unit never answers identification", trials, [](Rig& r) {
        qv::sim::FaultPlan plan;
        plan.neverAnswer = true;
        r.unit->SetFaultPlan(plan);
        r.monitor->Start();
        while (r.unit->WriteCount() == 0) std::this_thread::sleep_for(1ms);
    });
    StopIn("waiting for the link held by an update", trials, [](Rig& r) {
        r.monitor->Start();
        r.view->AwaitShown();
        // Held by a thread of its own for the whole measurement, like an
        // update in progress; the monitor's next probe waits for it.
        auto held = std::make_shared<std::atomic<bool>>(false);
        std::thread([link = r.link, held] {
            auto lock = link->Acquire();
            held->store(true);
            std::this_thread::sleep_for(2s);
        }).detach();
        while (!held->load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(250ms);
    });
    StopIn(
        "in the pass that finds the unit", trials,
        [](Rig& r) {
            r.monitor->Start();
            std::this_thread::sleep_for(RandomMs(1000));
            const std::size_t before = r.view->Changes();
            r.unit->Plug();
            r.view->AwaitChangeAfter(before);  // the pass has begun telling the view
        },
        false);
    StopIn("in the pass that loses the unit", trials, [](Rig& r) {
        r.monitor->Start();
        r.view->AwaitShown();
        const std::size_t before = r.view->Changes();
        r.unit->Unplug();
        r.view->AwaitChangeAfter(before);
    });
}

// With frame timing each keep-alive write also sleeps until its USB frame,
// a second wake-up per pass; without it the figure is the monitor's alone.
void CpuWhileAttached(std::chrono::seconds span, bool frameTiming) {
    auto clock = std::make_shared<CpuSamplingClock>();
    Rig rig(true, clock, frameTiming);
    rig.monitor->Start();
    rig.view->AwaitShown();
    std::this_thread::sleep_for(300ms);
    const long long startNs = clock->CpuNs();
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const long long cpuNs = clock->CpuNs() - startNs;
    const double wallS = std::chrono::duration<double>(Clock::now() - start).count();
    const double perMinuteMs = cpuNs / 1e6 * 60.0 / wallS;
    std::printf("%-58s %.1f ms CPU per minute = %.4f %% of a core over %.0f s  (goal < 0.1 %%)\n",
                frameTiming ? "monitor CPU while attached (1 ms USB frames)"
                            : "monitor CPU while attached (instant unit)",
                perMinuteMs, perMinuteMs / 600.0, wallS);
    rig.monitor->Stop();
}

}  // namespace

int main(int argc, char** argv) {
    // "quick" shortens every measurement, for a smoke run; "cpu" measures
    // only the CPU time.
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool quick = mode == "quick";
    const int n = quick ? 2 : 8;
    if (mode != "cpu") {
        PlugToShown(n);
        UnplugToCleared(n);
        StopFigures(quick ? 2 : 5);
    }
    CpuWhileAttached(quick ? 2s : 10s, true);
    CpuWhileAttached(quick ? 2s : 10s, false);
    return 0;
}
