// The monitor's passes on virtual time: what it shows, when, and what reaches
// the unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/stop.h"
#include "tests/monitor/monitor_fixture.h"

namespace qv::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

TEST_F(MonitorTest, StartedWithoutUnitShowsItAfterTheNextDiscovery) {
    unit->Unplug();
    monitor->Start();
    EXPECT_EQ(clock->AwaitWait(), 1000ms);
    EXPECT_EQ(clock->Pass(), 1000ms);
    EXPECT_EQ(clock->Pass(), 1000ms);
    // Searching shows nothing and sends nothing.
    EXPECT_THAT(journal.TakeNew(), ElementsAre("wait 1000", "wait 1000", "wait 1000"));
    EXPECT_EQ(unit->WriteCount(), 0u);
    EXPECT_FALSE(view->Current().updateEnabled);

    // Plugged in during the wait: the pass that ends it shows the unit, and
    // the probe rhythm starts.
    unit->Plug();
    const auto pluggedAt = clock->Now();
    EXPECT_EQ(clock->Pass(), 200ms);
    EXPECT_EQ(clock->Now() - pluggedAt, 1000ms);
    EXPECT_THAT(journal.TakeNew(),
                ElementsAre("device: Quorvel Update", "version: V1.10", "update: on", "wait 200"));
    EXPECT_THAT(WrittenCodes(), ElementsAre(CMD_READ_INFO));
}

TEST_F(MonitorTest, ProbesEvery200MsWhileAttachedAndNothingElse) {
    StartAttached();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(clock->Pass(), 200ms);
    EXPECT_THAT(WrittenCodes(), ElementsAre(CMD_KEEP_ALIVE, CMD_KEEP_ALIVE, CMD_KEEP_ALIVE,
                                            CMD_KEEP_ALIVE, CMD_KEEP_ALIVE));
    // A keep-alive has no answer, and the monitor reads none.
    EXPECT_EQ(unit->Trace().size(), 5u);
    EXPECT_THAT(journal.TakeNew(), Each("wait 200"));
}

TEST_F(MonitorTest, UnplugClearsTheFieldsAtTheNextProbeAndReplugShowsTheNewVersion) {
    StartAttached();
    unit->Unplug();
    EXPECT_EQ(clock->Pass(), 1000ms);
    EXPECT_THAT(journal.TakeNew(),
                ElementsAre("device: ", "version: ", "update: off", "progress: 0", "wait 1000"));
    EXPECT_FALSE(link->HasDevice());

    EXPECT_EQ(clock->Pass(), 1000ms);  // still gone: a silent discovery
    EXPECT_THAT(journal.TakeNew(), ElementsAre("wait 1000"));

    unit->SetVersion(0x0115);
    unit->Plug();
    EXPECT_EQ(clock->Pass(), 200ms);
    EXPECT_THAT(journal.TakeNew(),
                ElementsAre("device: Quorvel Update", "version: V1.15", "update: on", "wait 200"));
}

TEST_F(MonitorTest, AFailedProbeWriteCountsAsLossEvenWhileTheUnitIsPresent) {
    StartAttached();
    FaultPlan plan;
    plan.failWriteAt = 0;
    unit->SetFaultPlan(plan);
    EXPECT_EQ(clock->Pass(), 1000ms);
    EXPECT_THAT(journal.TakeNew(),
                ElementsAre("device: ", "version: ", "update: off", "progress: 0", "wait 1000"));
    // The unit never left: the next discovery finds it again.
    EXPECT_EQ(clock->Pass(), 200ms);
    EXPECT_EQ(view->Current().device, "Quorvel Update");
}

// Every way identification can fail shows "Unknown device !", leaves the
// version and the Update button alone, and keeps the unit open: only probes
// follow, until one fails.
TEST_F(MonitorTest, UnidentifiedUnitShowsUnknownDeviceAndIsOnlyProbed) {
    struct Case {
        const char* what;
        std::uint16_t type;
        FaultPlan plan;
    };
    FaultPlan failedRead;
    failedRead.failReadAt = 0;
    FaultPlan silent;
    silent.silentAnswerAt = 0;
    for (const Case& c :
         {Case{"another device type", 0x002D, {}}, Case{"read-info read fails", 0x002C, failedRead},
          Case{"read-info never answered", 0x002C, silent}}) {
        SCOPED_TRACE(c.what);
        monitor.reset();
        unit = std::make_shared<SimulatedUnit>(c.type, 0x0120);
        unit->SetFaultPlan(c.plan);
        link = std::make_shared<DeviceLink>(SimBus::WithUnit(unit), kTestAnswerTimeout);
        clock = std::make_shared<StepClock>(journal);
        view = std::make_shared<RecordingMonitorView>(journal);
        monitor = std::make_unique<DeviceMonitor>(link, view, clock);
        view->SetDeviceVersionText("V1.05");  // what an earlier unit left there
        journal.TakeNew();

        monitor->Start();
        EXPECT_EQ(clock->AwaitWait(), 1000ms);
        EXPECT_EQ(clock->Pass(), 200ms);
        EXPECT_THAT(journal.TakeNew(),
                    ElementsAre("wait 1000", "device: Unknown device !", "wait 200"));
        EXPECT_EQ(view->Current().version, "V1.05");
        EXPECT_FALSE(view->Current().updateEnabled);

        unit->ClearTrace();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(clock->Pass(), 200ms);
        unit->Unplug();
        EXPECT_EQ(clock->Pass(), 1000ms);
        std::vector<std::uint8_t> codes;
        for (const TraceEntry& e : unit->Trace()) codes.push_back(CommandCodeOf(e.report));
        EXPECT_THAT(codes, ElementsAre(CMD_KEEP_ALIVE, CMD_KEEP_ALIVE, CMD_KEEP_ALIVE));
        EXPECT_THAT(journal.TakeNew(), ElementsAre("wait 200", "wait 200", "wait 200",
                                                   "device: ", "version: ", "update: off",
                                                   "progress: 0", "wait 1000"));
    }
}

// While busy (the update, and its final message box, which can stay open
// for minutes) the monitor sends nothing and shows nothing, in either state.
TEST_F(MonitorTest, BusyKeepsTheMonitorOffTheUnitInBothStates) {
    StartAttached();
    monitor->SetBusy(true);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(clock->Pass(), 200ms);  // 10 s of virtual time
    // Even a unit that left is not noticed until busy clears.
    unit->Unplug();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(clock->Pass(), 200ms);
    EXPECT_TRUE(WrittenCodes().empty());
    EXPECT_THAT(journal.TakeNew(), Each("wait 200"));

    monitor->SetBusy(false);
    EXPECT_EQ(clock->Pass(), 1000ms);
    EXPECT_EQ(view->Current().device, "");

    // Searching: with the unit back but busy set, no discovery opens it.
    unit->Plug();
    monitor->SetBusy(true);
    const std::size_t opens = unit->OpenCount();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(clock->Pass(), 1000ms);
    EXPECT_EQ(unit->OpenCount(), opens);
    EXPECT_EQ(bus->OpenCount("/dev/hidraw2"), opens);
    EXPECT_FALSE(link->HasDevice());

    monitor->SetBusy(false);
    EXPECT_EQ(clock->Pass(), 200ms);
    EXPECT_EQ(view->Current().device, "Quorvel Update");
}

// A monitor discovery behind the Update handler's own would close the handle
// the update is using; while busy the handler's open unit stays untouched.
TEST_F(MonitorTest, BusyLeavesTheUpdateHandlersOwnDiscoveryAlone) {
    unit->Unplug();
    monitor->Start();
    EXPECT_EQ(clock->AwaitWait(), 1000ms);
    unit->Plug();
    monitor->SetBusy(true);
    {
        auto lock = link->Acquire();
        ASSERT_EQ(link->FindDevice(), 1);
    }
    const std::size_t opens = unit->OpenCount();
    // The monitor decided on a searching pass before the handle appeared.
    clock->Release();
    // From here on the handle is open, so the passes are probe passes, all
    // skipped while busy.
    EXPECT_EQ(clock->AwaitWait(), 200ms);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(clock->Pass(), 200ms);
    EXPECT_EQ(unit->OpenCount(), opens);
    auto lock = link->Acquire();
    EXPECT_TRUE(link->HasDevice());
    EXPECT_TRUE(link->SendCommand(CMD_KEEP_ALIVE));  // the handler's port still works
}

// The window carries the monitor's calls out on the UI thread, which may be
// waiting for the link inside the Update handler: the monitor must not hold
// the link while it calls the view.
TEST_F(MonitorTest, CallsTheViewWithoutHoldingTheLink) {
    std::atomic<int> calls{0}, heldDuringCall{0};
    view->SetHook([&](const std::string&) {
        ++calls;
        qv::StopSource giveUp;
        qv::StopThread timer([&giveUp](qv::StopToken cancelled) {
            std::mutex m;
            qv::StopCondition cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, cancelled, 500ms, [] { return false; });
            giveUp.request_stop();
        });
        if (!link->Acquire(giveUp.get_token())) ++heldDuringCall;
    });
    StartAttached();
    unit->Unplug();
    EXPECT_EQ(clock->Pass(), 1000ms);
    EXPECT_EQ(calls.load(), 7);  // three on finding, four on losing
    EXPECT_EQ(heldDuringCall.load(), 0);
}

}  // namespace
}  // namespace qv::test
