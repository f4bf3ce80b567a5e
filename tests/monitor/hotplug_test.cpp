// The hotplug seam on the simulated bus: which events its interfaces raise,
// and the wait for a unit's arrival that needs no monitor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "device/stop.h"
#include "sim/sim_bus.h"
#include "tests/monitor/hotplug_support.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using sim::FaultPlan;
using sim::SimBus;
using sim::SimulatedUnit;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Whatever makes an interface come or go raises the event udev would: a
// plug or pull, an interface added to the bus, a unit vanishing on its own.
// What was there before anyone listened raises nothing.
TEST(SimBusHotplug, RaisesAnEventForEveryInterfaceThatComesOrGoes) {
    auto unit = std::make_shared<SimulatedUnit>();
    auto bus = SimBus::WithUnit(unit);
    HeardEvents heard(*bus);

    unit->Unplug();
    heard.Await(1);
    unit->Plug();
    heard.Await(2);
    // Pulled and plugged in again before the bus looked: it still left.
    unit->Unplug();
    unit->Plug();
    heard.Await(4);
    bus->Add("/dev/hidraw7", 0x046D, 0xC077);
    heard.Await(5);
    FaultPlan vanish;
    vanish.vanishAtWrite = 0;
    unit->SetFaultPlan(vanish);
    auto port = bus->Open("/dev/hidraw2");
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(port->Write(HidReport{}));

    EXPECT_THAT(heard.Await(6), ElementsAre("remove /dev/hidraw2", "add /dev/hidraw2 0079:1836",
                                            "remove /dev/hidraw2", "add /dev/hidraw2 0079:1836",
                                            "add /dev/hidraw7 046d:c077", "remove /dev/hidraw2"));
}

// A node serving one unit after another announces the first one's leaving
// before the next one's arrival, whichever order they were added in.
TEST(SimBusHotplug, ANodeTakenOverByAnotherUnitLeavesBeforeItArrives) {
    auto first = std::make_shared<SimulatedUnit>();
    auto next = std::make_shared<SimulatedUnit>();
    next->Unplug();
    SimBus bus;
    bus.Add("/dev/hidraw4", 0x0079, 0x1836, next);
    bus.Add("/dev/hidraw4", 0x0079, 0x1836, first);
    HeardEvents heard(bus);
    // Both at once, as far as the bus can tell.
    first->Unplug();
    next->Plug();
    EXPECT_THAT(heard.Await(2), ElementsAre("remove /dev/hidraw4", "add /dev/hidraw4 0079:1836"));
}

class UnitArrival : public ::testing::Test {
protected:
    static Clock::time_point Soon() { return Clock::now() + 30ms; }
    static Clock::time_point Late() { return Clock::now() + 30s; }

    std::shared_ptr<SimulatedUnit> unit = std::make_shared<SimulatedUnit>();
    std::shared_ptr<SimBus> bus = SimBus::WithUnit(unit);
};

TEST_F(UnitArrival, AnArrivalBeforeTheWaitIsKeptAndCountsOnce) {
    unit->Unplug();
    UnitArrivalWait wait(*bus);
    HeardEvents heard(*bus);
    unit->Plug();
    ASSERT_TRUE(heard.AwaitEvent("add /dev/hidraw2 0079:1836"));
    EXPECT_EQ(wait.WaitUntil(Clock::now()), ArrivalWait::kArrived);
    EXPECT_EQ(wait.WaitUntil(Soon()), ArrivalWait::kTimedOut);
}

TEST_F(UnitArrival, EndsAtTheArrivalOfAUnit) {
    unit->Unplug();
    UnitArrivalWait wait(*bus);
    std::jthread plugger([this] {
        std::this_thread::sleep_for(20ms);
        unit->Plug();
    });
    EXPECT_EQ(wait.WaitUntil(Late()), ArrivalWait::kArrived);
}

// Other devices, removals and, with a node named, arrivals elsewhere do not
// count; a source without events runs to the deadline.
TEST_F(UnitArrival, OnlyAUnitArrivingWhereAskedCounts) {
    auto other = std::make_shared<SimulatedUnit>();
    other->Unplug();
    bus->Add("/dev/hidraw3", 0x0079, 0x1836, other);
    UnitArrivalWait anywhere(*bus);
    UnitArrivalWait atNode2(*bus, "/dev/hidraw2");
    HeardEvents heard(*bus);

    unit->Unplug();
    bus->Add("/dev/hidraw8", 0x0079, 0x0006);
    other->Plug();
    heard.Await(3);
    EXPECT_EQ(atNode2.WaitUntil(Soon()), ArrivalWait::kTimedOut);
    EXPECT_EQ(anywhere.WaitUntil(Soon()), ArrivalWait::kArrived);
    EXPECT_EQ(anywhere.WaitUntil(Soon()), ArrivalWait::kTimedOut);

    SilentSource silent;
    UnitArrivalWait never(silent);
    EXPECT_EQ(never.WaitUntil(Soon()), ArrivalWait::kTimedOut);
}

// A station keeps track of what has left: any removal ends its wait too,
// another device's arrival still does not.
TEST_F(UnitArrival, WithRemovalsTooAnyRemovalEndsTheWait) {
    UnitArrivalWait wait(*bus, {}, /*removalsToo=*/true);
    HeardEvents heard(*bus);
    bus->Add("/dev/hidraw8", 0x0079, 0x0006);
    heard.Await(1);
    EXPECT_EQ(wait.WaitUntil(Soon()), ArrivalWait::kTimedOut);
    unit->Unplug();
    heard.Await(2);
    EXPECT_EQ(wait.WaitUntil(Clock::now()), ArrivalWait::kArrived);
    EXPECT_EQ(wait.WaitUntil(Soon()), ArrivalWait::kTimedOut);
}

TEST_F(UnitArrival, AStopEndsTheWait) {
    UnitArrivalWait wait(*bus);
    qv::StopSource early;
    early.request_stop();
    EXPECT_EQ(wait.WaitUntil(Late(), early.get_token()), ArrivalWait::kStopped);

    qv::StopSource later;
    std::jthread stopper([&later] {
        std::this_thread::sleep_for(20ms);
        later.request_stop();
    });
    EXPECT_EQ(wait.WaitUntil(Late(), later.get_token()), ArrivalWait::kStopped);
}

}  // namespace
}  // namespace qv::test
