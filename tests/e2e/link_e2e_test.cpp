// The device link on the real hidapi transport: enumeration through udev
// and sysfs, opening, the 65/64-byte report mapping, bounded reads and what
// an unplug looks like, against simulated units behind hidraw nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "device/stop.h"
#include "tests/e2e/e2e_fixture.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using sim::FaultPlan;
using sim::SimulatedUnit;
using sim::TraceEntry;

TEST_F(EndToEnd, EnumeratesEveryInterfaceThroughUdevInNodeOrder) {
    AddDecoys();
    AddUnit(2, std::make_shared<SimulatedUnit>());
    ASSERT_TRUE(rig->Add(10, 0x0079, 0x1836, std::make_shared<SimulatedUnit>()));
    ASSERT_TRUE(rig->Add(3, 0x0079, 0x1836, std::make_shared<SimulatedUnit>()));

    HidapiBus bus;
    const std::vector<HidInterfaceInfo> found = bus.Enumerate();
    const std::vector<std::tuple<std::string, std::uint16_t, std::uint16_t>> expected{
        {"/dev/hidraw0", 0x1234, 0x5678},
        {"/dev/hidraw1", 0x0079, 0x0006},
        {"/dev/hidraw2", 0x0079, 0x1836},
        {"/dev/hidraw3", 0x0079, 0x1836},
        {"/dev/hidraw10", 0x0079, 0x1836}};
    std::vector<std::tuple<std::string, std::uint16_t, std::uint16_t>> got;
    for (const auto& f : found) got.emplace_back(f.path, f.vendorId, f.productId);
    EXPECT_EQ(got, expected);
    // Listing reads sysfs only; no node is opened.
    for (int n : {0, 1, 2, 3, 10}) EXPECT_EQ(rig->OpenCount(n), 0u) << n;
}

TEST_F(EndToEnd, FindDeviceKeepsTheFirstUnitAndNeverOpensTheSecond) {
    auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
    AddDecoys();
    AddUnit(2, first);
    AddUnit(3, second);

    DeviceLink link(std::make_shared<HidapiBus>());
    auto lock = link.Acquire();
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_EQ(link.IdentifyDevice(), 1);
    EXPECT_EQ(link.DeviceVersion(), 0x0101u);
    EXPECT_EQ(rig->OpenCount(0), 0u);
    EXPECT_EQ(rig->OpenCount(1), 0u);
    EXPECT_EQ(rig->OpenCount(2), kOpensPerPort);
    EXPECT_EQ(rig->OpenCount(3), 0u);
    EXPECT_EQ(second->WriteCount(), 0u);
}

// A node held by one link is busy to every other (flock is per open file,
// so a second link in the same process finds it busy as another program
// would); the walk goes on to the next unit, and the node is free again
// once the holder closes it.
TEST_F(EndToEnd, AUnitOneLinkHoldsIsBusyToEveryOther) {
    auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
    AddUnit(2, first);
    AddUnit(3, second);
    auto bus = std::make_shared<HidapiBus>();
    DeviceLink holder(bus), other(bus);
    auto holderLock = holder.Acquire();
    auto otherLock = other.Acquire();
    ASSERT_EQ(holder.FindDevice(), 1);
    ASSERT_EQ(holder.IdentifyDevice(), 1);

    OpenFailure why = OpenFailure::kNone;
    EXPECT_EQ(bus->Open(HidrawRig::DevPath(2), &why), nullptr);
    EXPECT_EQ(why, OpenFailure::kBusy);
    ASSERT_EQ(other.FindDevice(), 1);
    EXPECT_EQ(other.KeptInterface().path, HidrawRig::DevPath(3));
    EXPECT_EQ(other.FirstSkipped().path, HidrawRig::DevPath(2));
    EXPECT_EQ(other.FirstSkipped().why, OpenFailure::kBusy);
    ASSERT_EQ(other.IdentifyDevice(), 1);
    EXPECT_EQ(other.DeviceVersion(), 0x0102u);
    EXPECT_EQ(first->ReadCount(), 1u) << "only the holder's identification reached it";

    holder.CloseDevice();
    ASSERT_EQ(other.FindDeviceAt(HidrawRig::DevPath(2)), 1);
    EXPECT_EQ(other.IdentifyDevice(), 1);
    EXPECT_EQ(bus->Open("/dev/hidraw99", &why), nullptr);
    EXPECT_EQ(why, OpenFailure::kGone);
}

// A link that walks the bus again while it holds the unit (the window's
// Update does) keeps its node open throughout: another program trying the
// node in a loop never gets it between the walk's start and its end.
TEST_F(EndToEnd, WalkingAgainNeverLetsGoOfTheUnitHeld) {
    auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    AddDecoys();
    AddUnit(2, unit);
    auto bus = std::make_shared<HidapiBus>();
    DeviceLink holder(bus);
    auto lock = holder.Acquire();
    ASSERT_EQ(holder.FindDevice(), 1);
    ASSERT_EQ(holder.IdentifyDevice(), 1);

    std::atomic<int> tries{0}, taken{0};
    qv::StopThread other([&](qv::StopToken stop) {
        HidapiBus otherBus;
        while (!stop.stop_requested()) {
            if (otherBus.Open(HidrawRig::DevPath(2))) ++taken;
            ++tries;
        }
    });
    for (int walk = 0; walk < 20; ++walk) {
        ASSERT_EQ(holder.FindDevice(), 1) << "walk " << walk;
        EXPECT_TRUE(holder.KeptIsIdentified()) << "walk " << walk;
    }
    other.request_stop();
    other.join();
    EXPECT_GT(tries.load(), 0);
    EXPECT_EQ(taken.load(), 0) << "another program took the unit during a walk";
    EXPECT_TRUE(holder.SendCommand(CMD_KEEP_ALIVE));
}

TEST_F(EndToEnd, FindsNothingWhereNoInterfaceMatches) {
    AddDecoys();
    DeviceLink link(std::make_shared<HidapiBus>());
    auto lock = link.Acquire();
    EXPECT_EQ(link.FindDevice(), 0);
    EXPECT_FALSE(link.HasDevice());
    EXPECT_EQ(rig->OpenCount(0) + rig->OpenCount(1), 0u);
}

TEST_F(EndToEnd, IdentifiesThroughTheRealReportMapping) {
    struct Case {
        const char* what;
        std::uint16_t type, version;
        FaultPlan plan;
        int identified;
        std::uint32_t versionAfter;  // kKept: the link's unchanged
    };
    constexpr std::uint32_t kKept = 0xBEEF;
    const Case cases[] = {
        {"a supported unit", 0x002C, 0x0115, {}, 1, 0x0115},
        // 0x0A03 tells the high from the low byte: a report shifted by one
        // byte, or the version read little-endian, would show otherwise.
        {"another device type", 0x002D, 0x0A03, {}, 0, 0x0A03},
        {"the read fails", 0x002C, 0x0115, {.failReadAt = 0}, 0, kKept},
        {"no answer comes", 0x002C, 0x0115, {.silentAnswerAt = 0}, 0, kKept},
    };
    auto unit = std::make_shared<SimulatedUnit>();
    AddUnit(2, unit);
    DeviceLink link(std::make_shared<HidapiBus>(), 300ms);
    auto lock = link.Acquire();
    ASSERT_EQ(link.FindDevice(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unit->SetType(c.type);
        unit->SetVersion(c.version);
        unit->SetFaultPlan(c.plan);
        unit->ClearTrace();
        link.SetDeviceVersion(kKept);
        EXPECT_EQ(link.IdentifyDevice(), c.identified);
        EXPECT_EQ(link.DeviceVersion(), c.versionAfter);

        // The request reached the unit as written: report id 0 and the
        // command word in the first four payload bytes.
        const std::vector<TraceEntry> trace = unit->Trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace[0].kind, TraceEntry::Kind::kWrite);
        EXPECT_EQ(trace[0].report[0], 0);
        EXPECT_EQ(CommandCodeOf(trace[0].report), CMD_READ_INFO);
        EXPECT_EQ(trace[0].report[Payload(0)], 0xA5);
        EXPECT_EQ(trace[0].report[Payload(2)], 0x5A);
    }
}

TEST_F(EndToEnd, AnUnpluggedUnitFailsAtOnceAndIsFoundAgainWhenBack) {
    auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto other = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
    AddDecoys();
    AddUnit(2, unit);
    AddUnit(3, other);
    DeviceLink link(std::make_shared<HidapiBus>(), kLongAnswerTimeout);
    auto lock = link.Acquire();
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_EQ(link.IdentifyDevice(), 1);

    ASSERT_TRUE(rig->Unplug(2));
    // hidapi sees the hang-up in poll: the read fails instead of waiting out
    // the answer timeout.
    EXPECT_FALSE(link.SendCommand(CMD_READ_INFO));
    EXPECT_EQ(link.ReadAnswer(), ReadResult::kFailed);
    EXPECT_EQ(link.IdentifyDevice(), 0);

    // The next walk no longer lists it and takes the unit behind it.
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_EQ(link.IdentifyDevice(), 1);
    EXPECT_EQ(link.DeviceVersion(), 0x0102u);

    ASSERT_TRUE(rig->Plug(2));
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_EQ(link.IdentifyDevice(), 1);
    EXPECT_EQ(link.DeviceVersion(), 0x0101u);
    EXPECT_EQ(unit->OpenCount(), 2 * kOpensPerPort);
}

TEST_F(EndToEnd, AnUnansweredReadEndsAtTheAnswerTimeout) {
    auto unit = std::make_shared<SimulatedUnit>();
    unit->SetFaultPlan({.neverAnswer = true});
    AddUnit(2, unit);
    DeviceLink link(std::make_shared<HidapiBus>(), 150ms);
    auto lock = link.Acquire();
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
    EXPECT_EQ(link.ReadAnswer(), ReadResult::kTimedOut);
    // The unit is still there, and the link can go on with it.
    unit->SetFaultPlan({});
    EXPECT_EQ(link.IdentifyDevice(), 1);
}

// hidraw hands over whatever the device sent. An answer cut short holds the
// right leading bytes, so only its length tells it from a whole one; taken
// as an answer, the rest of the in-report would be left over from before.
TEST_F(EndToEnd, AShortAnswerIsAFailedReadThatLeavesTheInReportAsItWas) {
    auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0115);
    AddUnit(2, unit);
    DeviceLink link(std::make_shared<HidapiBus>(), kLongAnswerTimeout);
    auto lock = link.Acquire();
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_EQ(link.IdentifyDevice(), 1);
    const HidReport before = link.InReport();

    unit->SetFaultPlan({.shortAnswerAt = 0});
    ASSERT_TRUE(link.SendReadChecksum(0));
    EXPECT_EQ(link.ReadAnswer(), ReadResult::kFailed);
    EXPECT_EQ(link.InReport(), before);

    // The unit is still there, and the next whole answer is taken.
    ASSERT_TRUE(link.SendReadChecksum(0));
    EXPECT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
    EXPECT_EQ(CommandCodeOf(link.InReport()), CMD_READ_CHECKSUM);
}

TEST_F(EndToEnd, AStopRequestEndsTheWaitForAnAnswer) {
    auto unit = std::make_shared<SimulatedUnit>();
    unit->SetFaultPlan({.neverAnswer = true});
    AddUnit(2, unit);
    DeviceLink link(std::make_shared<HidapiBus>(), kLongAnswerTimeout);
    qv::StopSource stop;
    auto lock = link.Acquire(stop.get_token());
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);  // lets the read start waiting first
        stop.request_stop();
    });
    EXPECT_EQ(link.ReadAnswer(), ReadResult::kStopped);
}

}  // namespace
}  // namespace qv::e2e
