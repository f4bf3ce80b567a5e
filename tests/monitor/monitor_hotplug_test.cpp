// The monitor with hotplug events from the simulated bus, on virtual time:
// an event ends the wait its pass is about, before that wait has run out,
// and the pass is then the one the end of the wait would have run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/monitor/hotplug_support.h"
#include "tests/monitor/monitor_fixture.h"

namespace qv::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

class HotplugMonitorTest : public MonitorTest {
protected:
    void SetUp() override { monitor = std::make_unique<DeviceMonitor>(link, view, clock, bus); }

    // Everything afresh, on `newBus`, which `unit` is on.
    void Rebuild(std::shared_ptr<SimBus> newBus) {
        monitor.reset();
        bus = std::move(newBus);
        link = std::make_shared<DeviceLink>(bus, kTestAnswerTimeout);
        clock = std::make_shared<StepClock>(journal);
        view = std::make_shared<RecordingMonitorView>(journal);
        monitor = std::make_unique<DeviceMonitor>(link, view, clock, bus);
        journal.TakeNew();
    }

    // Starts with the unit pulled; returns once the monitor sits in its
    // first searching wait.
    void StartSearching() {
        unit->Unplug();
        monitor->Start();
        ASSERT_EQ(clock->AwaitWait(), kDiscoveryIntervalMs);
        journal.TakeNew();
    }

    // A new unit on a new bus, and the monitor in its first wait, attached
    // to the unit or searching with it pulled.
    void StartAfresh(bool attached) {
        unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
        Rebuild(SimBus::WithUnit(unit));
        if (attached) {
            StartAttached();
        } else {
            StartSearching();
        }
    }
};

TEST_F(HotplugMonitorTest, APlugShowsTheUnitWithoutWaitingOutTheSecond) {
    StartSearching();
    ASSERT_EQ(clock->Pass(), 1000ms);  // nothing there yet: a silent discovery
    journal.TakeNew();
    const auto waits = clock->Waits();
    const auto before = clock->Now();

    unit->Plug();
    EXPECT_EQ(clock->AwaitWaitAfter(waits), 200ms);
    EXPECT_EQ(clock->Now(), before);
    EXPECT_THAT(journal.TakeNew(),
                ElementsAre("device: Quorvel Update", "version: V1.10", "update: on", "wait 200"));
    EXPECT_THAT(WrittenCodes(), ElementsAre(CMD_READ_INFO));
}

TEST_F(HotplugMonitorTest, APullClearsTheFieldsWithoutWaitingOutTheProbe) {
    StartAttached();
    const auto waits = clock->Waits();
    const auto before = clock->Now();

    unit->Unplug();
    EXPECT_EQ(clock->AwaitWaitAfter(waits), 1000ms);
    EXPECT_EQ(clock->Now(), before);
    EXPECT_THAT(journal.TakeNew(),
                ElementsAre("device: ", "version: ", "update: off", "progress: 0", "wait 1000"));
    EXPECT_FALSE(link->HasDevice());
}

// The arrival that comes with the removal is kept through the attached pass
// that acts on the removal, so the search that follows runs at once too.
TEST_F(HotplugMonitorTest, AUnitPulledAndPluggedInAgainIsShownAfreshAtOnce) {
    StartAttached();
    const auto waits = clock->Waits();
    const auto before = clock->Now();

    unit->Unplug();
    unit->SetVersion(0x0115);
    unit->Plug();
    EXPECT_EQ(clock->AwaitWaitAfter(waits + 1), 200ms);
    EXPECT_EQ(clock->Now(), before);
    EXPECT_THAT(journal.TakeNew(),
                ElementsAre("device: ", "version: ", "update: off", "progress: 0", "wait 1000",
                            "device: Quorvel Update", "version: V1.15", "update: on", "wait 200"));
}

// A node beside the unit's (/dev/hidraw3) comes or goes while the monitor
// searches or holds the unit: the wait under way runs on.
TEST_F(HotplugMonitorTest, OtherDevicesEventsEndNoWait) {
    struct Case {
        const char* what;
        bool attached;
        std::uint16_t vendorId, productId;
        bool otherPluggedFirst;
        const char* event;
    };
    const Case cases[] = {
        {"searching, another device arrives", false, 0x046D, 0xC077, false,
         "add /dev/hidraw3 046d:c077"},
        {"searching, the maker's other product arrives", false, 0x0079, 0x0006, false,
         "add /dev/hidraw3 0079:0006"},
        {"searching, another node leaves", false, 0x0079, 0x0006, true, "remove /dev/hidraw3"},
        {"attached, a second unit arrives", true, 0x0079, 0x1836, false,
         "add /dev/hidraw3 0079:1836"},
        {"attached, another unit's node leaves", true, 0x0079, 0x1836, true, "remove /dev/hidraw3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto other = std::make_shared<SimulatedUnit>();
        if (!c.otherPluggedFirst) other->Unplug();
        unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
        auto newBus = SimBus::WithUnit(unit);
        newBus->Add("/dev/hidraw3", c.vendorId, c.productId, other);
        Rebuild(newBus);
        if (c.attached) {
            StartAttached();
        } else {
            StartSearching();
        }
        HeardEvents heard(*bus);
        const auto waits = clock->Waits();

        if (c.otherPluggedFirst) {
            other->Unplug();
        } else {
            other->Plug();
        }
        ASSERT_TRUE(heard.AwaitEvent(c.event));
        EXPECT_FALSE(clock->LastStop().stop_requested());
        EXPECT_EQ(clock->Waits(), waits);
        // The rhythm goes on as it was: the held unit stays, or none is found.
        EXPECT_EQ(clock->Pass(), c.attached ? 200ms : 1000ms);
        EXPECT_EQ(link->HasDevice(), c.attached);
    }
}

// Busy, the monitor does nothing about an event, and nothing ends its waits
// (each would only come round again at once); once busy clears, the pass the
// event called for runs without a further wait.
TEST_F(HotplugMonitorTest, EventsWhileBusyAreActedOnOnceBusyClears) {
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "attached, the unit pulled" : "searching, the unit plugged in");
        StartAfresh(attached);
        HeardEvents heard(*bus);
        monitor->SetBusy(true);
        if (attached) {
            unit->Unplug();
        } else {
            unit->Plug();
        }
        ASSERT_TRUE(
            heard.AwaitEvent(attached ? "remove /dev/hidraw2" : "add /dev/hidraw2 0079:1836"));
        EXPECT_FALSE(clock->LastStop().stop_requested());
        const auto interval = attached ? kProbeIntervalMs : kDiscoveryIntervalMs;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(clock->Pass(), interval);
        EXPECT_THAT(journal.TakeNew(), Each("wait " + std::to_string(interval.count())));
        EXPECT_EQ(link->HasDevice(), attached);

        const auto waits = clock->Waits();
        const auto before = clock->Now();
        monitor->SetBusy(false);
        EXPECT_EQ(clock->AwaitWaitAfter(waits), attached ? 1000ms : 200ms);
        EXPECT_EQ(clock->Now(), before);
        EXPECT_EQ(view->Current().device, attached ? "" : "Quorvel Update");
    }
}

// The stop reaches the wait through the same token as the events do.
TEST_F(HotplugMonitorTest, StopEndsTheThreadDuringEitherWait) {
    for (const bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "attached" : "searching");
        StartAfresh(attached);
        monitor->Stop();
        EXPECT_FALSE(monitor->IsRunning());
        EXPECT_TRUE(journal.TakeNew().empty());
    }
}

// No source, or one that never sends anything (udev in a container): the
// passes come at the rhythm alone, and do what they always did.
TEST_F(MonitorTest, WithoutEventsTheRhythmAloneFindsAndLosesTheUnit) {
    for (const bool silentSource : {false, true}) {
        SCOPED_TRACE(silentSource ? "a silent source" : "no source");
        monitor.reset();
        unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
        link = std::make_shared<DeviceLink>(SimBus::WithUnit(unit), kTestAnswerTimeout);
        clock = std::make_shared<StepClock>(journal);
        monitor = std::make_unique<DeviceMonitor>(
            link, view, clock, silentSource ? std::make_shared<SilentSource>() : nullptr);
        unit->Unplug();
        monitor->Start();
        ASSERT_EQ(clock->AwaitWait(), 1000ms);
        journal.TakeNew();

        unit->Plug();
        const auto pluggedAt = clock->Now();
        EXPECT_EQ(clock->Pass(), 200ms);
        EXPECT_EQ(clock->Now() - pluggedAt, 1000ms);
        unit->Unplug();
        const auto pulledAt = clock->Now();
        EXPECT_EQ(clock->Pass(), 1000ms);
        EXPECT_EQ(clock->Now() - pulledAt, 200ms);
        EXPECT_THAT(
            journal.TakeNew(),
            ElementsAre("device: Quorvel Update", "version: V1.10", "update: on", "wait 200",
                        "device: ", "version: ", "update: off", "progress: 0", "wait 1000"));
    }
}

}  // namespace
}  // namespace qv::test
