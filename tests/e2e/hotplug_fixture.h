// The end-to-end fixture for hotplug: the hidraw rig, and udev played by
// the test inside the sandbox's own network namespace.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "device/stop.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/udev_announcer.h"
#include "ui/monitor_clock.h"

namespace qv::e2e {

// A monitor clock whose waits never run out: each ends only when its token
// is stopped, by the monitor's stop or by a hotplug event. A monitor on it
// finds or loses a unit through events alone.
class HeldClock final : public MonitorClock {
public:
    bool WaitFor(std::chrono::milliseconds, qv::StopToken stop) override {
        std::unique_lock lock(m_mutex);
        ++m_waits;
        m_last = stop;
        m_never.wait(lock, stop, [] { return false; });
        return false;
    }
    // How many waits the monitor has begun.
    int Waits() {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }
    // Whether the latest wait has been told to end.
    bool LatestWaitEnded() {
        std::lock_guard lock(m_mutex);
        return m_last.stop_requested();
    }

private:
    std::mutex m_mutex;
    qv::StopCondition m_never;
    int m_waits = 0;
    qv::StopToken m_last;
};

class HotplugEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!UdevEventsSkipReason().empty()) GTEST_SKIP() << UdevEventsSkipReason();
        ASSERT_TRUE(udev.Error().empty()) << udev.Error();
    }

    // The unit's node served, then announced, as the kernel and udev do.
    void PlugUnit(int number, std::shared_ptr<sim::SimulatedUnit> unit) {
        AddUnit(number, std::move(unit));
        ASSERT_TRUE(udev.Add(number));
    }
    void PlugAgain(int number) {
        ASSERT_TRUE(rig->Plug(number)) << rig->Error();
        ASSERT_TRUE(udev.Add(number));
    }
    void Pull(int number) {
        ASSERT_TRUE(rig->Unplug(number));
        ASSERT_TRUE(udev.Remove(number));
    }
    void AnnounceDecoys() {
        AddDecoys();
        ASSERT_TRUE(udev.Add(0));
        ASSERT_TRUE(udev.Add(1));
    }

    UdevAnnouncer udev;
};

}  // namespace qv::e2e
