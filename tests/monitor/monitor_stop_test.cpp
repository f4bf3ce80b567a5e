// Stopping the monitor in every state it can be in. Stop() waits at most
// kStopWaitMs, so a thread still marked as running right after it returns
// did not end within that bound.
#include <gtest/gtest.h>

#include "tests/monitor/monitor_fixture.h"

namespace qv::test {
namespace {

TEST_F(MonitorTest, StopEndsTheThreadDuringEitherWait) {
    for (const bool plugged : {false, true}) {
        SCOPED_TRACE(plugged ? "attached, waiting to probe" : "searching, waiting to look");
        monitor = std::make_unique<DeviceMonitor>(link, view, clock);
        if (plugged) {
            unit->Plug();
            StartAttached();
            EXPECT_EQ(clock->AwaitWait(), kProbeIntervalMs);
        } else {
            unit->Unplug();
            monitor->Start();
            EXPECT_EQ(clock->AwaitWait(), kDiscoveryIntervalMs);
        }
        journal.TakeNew();
        monitor->Stop();
        EXPECT_FALSE(monitor->IsRunning());
        EXPECT_TRUE(journal.TakeNew().empty());  // no further pass began
        monitor.reset();
        auto lock = link->Acquire();
        link->CloseDevice();
    }
}

// The Update handler holds the link for the whole update; a monitor pass
// waiting for it gives up on the stop.
TEST_F(MonitorTest, StopEndsTheThreadWaitingForTheLinkHeldByAnUpdate) {
    StartAttached();
    auto updateLock = link->Acquire();
    clock->Release();
    std::this_thread::sleep_for(20ms);  // lets the pass reach the lock
    monitor->Stop();
    EXPECT_FALSE(monitor->IsRunning());
    EXPECT_TRUE(WrittenCodes().empty());
}

// A unit with the right ids that takes the read-info request and never
// answers: the read is cut short long before its own timeout, and the stop
// is not mistaken for an identification failure.
TEST_F(MonitorTest, StopCutsShortAnIdentificationTheUnitNeverAnswers) {
    FaultPlan plan;
    plan.neverAnswer = true;
    unit->SetFaultPlan(plan);
    link = std::make_shared<DeviceLink>(bus, std::chrono::milliseconds(5000));
    monitor = std::make_unique<DeviceMonitor>(link, view, clock);
    monitor->Start();
    clock->Release();
    ASSERT_TRUE(Eventually([&] { return unit->WriteCount() == 1; }));
    monitor->Stop();
    EXPECT_FALSE(monitor->IsRunning());
    EXPECT_EQ(view->Current().device, "");
}

// Stopped while the pass that finds or loses the unit is changing the
// fields: the pass completes and the thread ends without another one.
TEST_F(MonitorTest, StopEndsTheThreadInThePassThatFindsOrLosesTheUnit) {
    for (const char* entry : {"device: Quorvel Update", "device: "}) {
        SCOPED_TRACE(entry);
        monitor = std::make_unique<DeviceMonitor>(link, view, clock);
        const bool finding = std::string(entry) != "device: ";
        if (finding) {
            unit->Unplug();
            monitor->Start();
            clock->AwaitWait();
            unit->Plug();
        } else {
            unit->Plug();
            StartAttached();
            unit->Unplug();
        }
        std::atomic<bool> inPass{false};
        view->SetHook([&](const std::string& e) {
            if (e != entry) return;
            inPass = true;
            // Hold the pass here until the stop has been requested.
            EXPECT_TRUE(Eventually([&] { return clock->LastStop().stop_requested(); }));
        });
        clock->Release();
        ASSERT_TRUE(Eventually([&] { return inPass.load(); }));
        monitor->Stop();
        EXPECT_FALSE(monitor->IsRunning());
        view->SetHook(nullptr);
        monitor.reset();
        auto lock = link->Acquire();
        link->CloseDevice();
    }
}

// The one exchange a stop cannot cut short is a write the platform holds on
// to (hidraw's write waits for the kernel's own timeout). Gate stands in for
// it: a port on the simulated unit whose writes block, deaf to the stop,
// until the test opens the gate.
class Gate {
public:
    void Arm() {
        std::lock_guard lock(m_mutex);
        m_armed = true;
    }
    void Open() {
        {
            std::lock_guard lock(m_mutex);
            m_armed = false;
        }
        m_changed.notify_all();
    }
    bool Entered() const {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }
    void PassThrough() {
        std::unique_lock lock(m_mutex);
        if (!m_armed) return;
        m_entered = true;
        m_changed.wait(lock, [&] { return !m_armed; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_entered = false;
};

class GatedBus final : public HidBus {
public:
    GatedBus(std::shared_ptr<HidBus> inner, std::shared_ptr<Gate> gate)
        : m_inner(std::move(inner)), m_gate(std::move(gate)) {}

    using HidBus::Open;
    std::vector<HidInterfaceInfo> Enumerate() override { return m_inner->Enumerate(); }
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override {
        auto port = m_inner->Open(path, why);
        if (!port) return nullptr;
        return std::make_unique<Port>(std::move(port), m_gate);
    }

private:
    class Port final : public HidPort {
    public:
        Port(std::unique_ptr<HidPort> inner, std::shared_ptr<Gate> gate)
            : m_inner(std::move(inner)), m_gate(std::move(gate)) {}
        bool Write(const HidReport& report) override {
            m_gate->PassThrough();
            return m_inner->Write(report);
        }
        ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                        qv::StopToken stop) override {
            return m_inner->Read(report, deadline, stop);
        }
        std::size_t DiscardInput() override { return m_inner->DiscardInput(); }

    private:
        std::unique_ptr<HidPort> m_inner;
        std::shared_ptr<Gate> m_gate;
    };

    std::shared_ptr<HidBus> m_inner;
    std::shared_ptr<Gate> m_gate;
};

TEST_F(MonitorTest, AThreadStuckInAWriteFinishesOnItsOwnAfterTheMonitorIsGone) {
    auto gate = std::make_shared<Gate>();
    link = std::make_shared<DeviceLink>(std::make_shared<GatedBus>(bus, gate), kTestAnswerTimeout);
    monitor = std::make_unique<DeviceMonitor>(link, view, clock);
    StartAttached();
    gate->Arm();
    clock->Release();
    ASSERT_TRUE(Eventually([&] { return gate->Entered(); }));

    monitor->Stop();  // gives up after its bound instead of waiting for the write
    EXPECT_TRUE(monitor->IsRunning());
    monitor.reset();  // the window goes away with the thread still out there

    gate->Open();
    // The thread ends by itself and lets go of everything it shared.
    EXPECT_TRUE(Eventually(
        [&] { return link.use_count() == 1 && view.use_count() == 1 && clock.use_count() == 1; }));
    EXPECT_EQ(WrittenCodes(), std::vector<std::uint8_t>{CMD_KEEP_ALIVE});
    EXPECT_TRUE(journal.TakeNew().empty());
}

}  // namespace
}  // namespace qv::test
