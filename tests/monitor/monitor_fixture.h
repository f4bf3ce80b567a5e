// A monitor on the simulated unit (behind decoys on a simulated bus), a real
// device link, and the stepping clock and recording view.
#pragma once

#include <memory>
#include <vector>

#include "device/device_link.h"
#include "sim/sim_bus.h"
#include "tests/monitor/monitor_support.h"
#include "ui/device_monitor.h"

namespace qv::test {

using sim::FaultPlan;
using sim::SimBus;
using sim::SimulatedUnit;
using sim::TraceEntry;
using Entries = std::vector<std::string>;

class MonitorTest : public ::testing::Test {
protected:
    // A short answer timeout keeps the cases with a silent unit quick.
    static constexpr std::chrono::milliseconds kTestAnswerTimeout{100};

    void TearDown() override { monitor.reset(); }

    // Starts the monitor with the unit plugged in and runs it until the unit
    // is shown and the monitor waits for its first probe.
    void StartAttached() {
        monitor->Start();
        ASSERT_EQ(clock->AwaitWait(), kDiscoveryIntervalMs);
        ASSERT_EQ(clock->Pass(), kProbeIntervalMs);
        journal.TakeNew();
        unit->ClearTrace();
    }

    // The command codes the unit received, in order.
    std::vector<std::uint8_t> WrittenCodes() const {
        std::vector<std::uint8_t> codes;
        for (const TraceEntry& e : unit->Trace()) {
            if (e.kind == TraceEntry::Kind::kWrite) codes.push_back(CommandCodeOf(e.report));
        }
        return codes;
    }

    Journal journal;
    std::shared_ptr<SimulatedUnit> unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
    std::shared_ptr<SimBus> bus = SimBus::WithUnit(unit);
    std::shared_ptr<DeviceLink> link = std::make_shared<DeviceLink>(bus, kTestAnswerTimeout);
    std::shared_ptr<StepClock> clock = std::make_shared<StepClock>(journal);
    std::shared_ptr<RecordingMonitorView> view = std::make_shared<RecordingMonitorView>(journal);
    std::unique_ptr<DeviceMonitor> monitor = std::make_unique<DeviceMonitor>(link, view, clock);
};

}  // namespace qv::test
