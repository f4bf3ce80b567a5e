#include "device/device_link.h"

#include <gtest/gtest.h>

#include <future>

#include "sim/sim_bus.h"

namespace qv {
namespace {

using sim::FaultPlan;
using sim::SimBus;
using sim::SimulatedUnit;
using namespace std::chrono_literals;

struct Fixture {
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    DeviceLink link{bus, 200ms};
};

TEST(FindDevice, WalksTheBusInOrderAndKeepsTheFirstMatch) {
    auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
    Fixture f;
    f.bus->Add("/dev/hidraw0", 0x1234, 0x1836);  // other vendor, same product
    f.bus->Add("/dev/hidraw1", 0x0079, 0x0006);  // same vendor, other product
    f.bus->Add("/dev/hidraw2", 0x0079, 0x1836, first);
    f.bus->Add("/dev/hidraw3", 0x0079, 0x1836, second);

    auto lock = f.link.Acquire();
    ASSERT_EQ(f.link.FindDevice(), 1);
    EXPECT_TRUE(f.link.HasDevice());
    ASSERT_EQ(f.link.IdentifyDevice(), 1);
    EXPECT_EQ(f.link.DeviceVersion(), 0x0101u);
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw0"), 0u);
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw1"), 0u);
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw3"), 0u);
}

TEST(FindDeviceAt, KeepsOnlyTheNamedInterfaceAndOpensNoOther) {
    auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
    Fixture f;
    f.bus->Add("/dev/hidraw1", 0x0079, 0x0006);  // same vendor, other product
    f.bus->Add("/dev/hidraw2", 0x0079, 0x1836, first);
    f.bus->Add("/dev/hidraw3", 0x0079, 0x1836, second);
    auto lock = f.link.Acquire();

    ASSERT_EQ(f.link.FindDeviceAt("/dev/hidraw3"), 1);
    ASSERT_EQ(f.link.IdentifyDevice(), 1);
    EXPECT_EQ(f.link.DeviceVersion(), 0x0102u);
    EXPECT_EQ(f.link.KeptInterface().path, "/dev/hidraw3");
    // Another product's node, or one that is not there, is never opened.
    EXPECT_EQ(f.link.FindDeviceAt("/dev/hidraw1"), 0);
    EXPECT_EQ(f.link.FindDeviceAt("/dev/hidraw9"), 0);
    EXPECT_FALSE(f.link.HasDevice());
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw1"), 0u);
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw2"), 0u);
}

TEST(DeviceLink, EachLinkKeepsTheVersionOfItsOwnUnit) {
    auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<SimulatedUnit>(0x002D, 0x0A03);
    auto bus = std::make_shared<SimBus>();
    bus->Add("/dev/hidraw2", 0x0079, 0x1836, first);
    bus->Add("/dev/hidraw3", 0x0079, 0x1836, second);
    DeviceLink one(bus, 200ms), two(bus, 200ms);
    auto lockOne = one.Acquire();
    auto lockTwo = two.Acquire();
    ASSERT_EQ(one.FindDeviceAt("/dev/hidraw2"), 1);
    ASSERT_EQ(two.FindDeviceAt("/dev/hidraw3"), 1);
    EXPECT_EQ(one.IdentifyDevice(), 1);
    EXPECT_EQ(two.IdentifyDevice(), 0);
    EXPECT_EQ(one.DeviceVersion(), 0x0101u);
    EXPECT_EQ(two.DeviceVersion(), 0x0A03u);
    EXPECT_EQ(one.DeviceType(), 0x002C);
    EXPECT_EQ(two.DeviceType(), 0x002D);
}

TEST(FindDevice, FindsNothingWithoutAMatchingInterface) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    };
    for (const Case& c :
         {Case{"no interfaces", {}}, Case{"vendor matches, product does not", {{0x0079, 0x1837}}},
          Case{"product matches, vendor does not", {{0x0078, 0x1836}}}}) {
        SCOPED_TRACE(c.what);
        Fixture f;
        int n = 0;
        for (auto [vid, pid] : c.ids) f.bus->Add("/dev/hidraw" + std::to_string(n++), vid, pid);
        auto lock = f.link.Acquire();
        EXPECT_EQ(f.link.FindDevice(), 0);
        EXPECT_FALSE(f.link.HasDevice());
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(f.bus->OpenCount("/dev/hidraw" + std::to_string(i)), 0u);
    }
}

TEST(FindDevice, SkipsAMatchThatCannotBeOpened) {
    auto locked = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto usable = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
    Fixture f;
    f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, locked);
    f.bus->Add("/dev/hidraw1", 0x0079, 0x1836, usable);
    f.bus->SetOpenFails("/dev/hidraw0", true);
    auto lock = f.link.Acquire();
    ASSERT_EQ(f.link.FindDevice(), 1);
    ASSERT_EQ(f.link.IdentifyDevice(), 1);
    EXPECT_EQ(f.link.DeviceVersion(), 0x0102u);
}

TEST(FindDevice, ClosesTheOpenUnitBeforeLookingAgain) {
    auto unit = std::make_shared<SimulatedUnit>();
    Fixture f;
    f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
    auto lock = f.link.Acquire();
    ASSERT_EQ(f.link.FindDevice(), 1);
    unit->Unplug();
    EXPECT_EQ(f.link.FindDevice(), 0);
    EXPECT_FALSE(f.link.HasDevice());
    EXPECT_FALSE(f.link.SendCommand(CMD_KEEP_ALIVE));
    unit->Plug();
    ASSERT_EQ(f.link.FindDevice(), 1);
    EXPECT_TRUE(f.link.SendCommand(CMD_KEEP_ALIVE));
}

TEST(IdentifyDevice, AcceptsOnlyTheSupportedTypeAndKeepsTheVersionOfTheLastAnswer) {
    struct Case {
        const char* what;
        std::uint16_t type;
        FaultPlan plan;
        int result;
        std::uint32_t version;  // the link's afterwards; it was 0x0999 before
    };
    const Case cases[] = {
        {"supported unit", 0x002C, {}, 1, 0x0115},
        {"other type: refused, version stored", 0x002D, {}, 0, 0x0115},
        {"write fails", 0x002C, {.failWriteAt = 0}, 0, 0x0999},
        {"read fails: version kept", 0x002C, {.failReadAt = 0}, 0, 0x0999},
        {"never answers: refused within the bound", 0x002C, {.neverAnswer = true}, 0, 0x0999},
        {"vanishes on the request", 0x002C, {.vanishAtWrite = 0}, 0, 0x0999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto unit = std::make_shared<SimulatedUnit>(c.type, 0x0115);
        Fixture f;
        f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
        auto lock = f.link.Acquire();
        ASSERT_EQ(f.link.FindDevice(), 1);
        unit->SetFaultPlan(c.plan);
        f.link.SetDeviceVersion(0x0999);
        EXPECT_EQ(f.link.IdentifyDevice(), c.result);
        EXPECT_EQ(f.link.DeviceVersion(), c.version);
    }
}

TEST(ReadAnswer, TellsTimeoutFromFailureAndKeepsTheInReport) {
    auto unit = std::make_shared<SimulatedUnit>();
    Fixture f;
    f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
    auto lock = f.link.Acquire();
    ASSERT_EQ(f.link.FindDevice(), 1);
    ASSERT_EQ(f.link.IdentifyDevice(), 1);
    const HidReport before = f.link.InReport();

    unit->SetFaultPlan({.neverAnswer = true});
    ASSERT_TRUE(f.link.SendCommand(CMD_READ_INFO));
    EXPECT_EQ(f.link.ReadAnswer(), ReadResult::kTimedOut);
    EXPECT_EQ(f.link.InReport(), before);

    unit->Unplug();
    EXPECT_EQ(f.link.ReadAnswer(), ReadResult::kFailed);
    EXPECT_EQ(f.link.InReport(), before);
}

TEST(ReadAnswer, AStopRequestEndsAWaitForAUnitThatNeverAnswers) {
    auto unit = std::make_shared<SimulatedUnit>();
    unit->SetFaultPlan({.neverAnswer = true});
    auto bus = std::make_shared<SimBus>();
    bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
    // Far longer than the test may take: only the stop can end this read.
    DeviceLink link(bus, std::chrono::hours(1));
    std::stop_source stop;
    auto worker = std::async(std::launch::async, [&] {
        auto lock = link.Acquire(stop.get_token());
        link.FindDevice();
        link.SendCommand(CMD_READ_INFO);
        return link.ReadAnswer();
    });
    while (unit->WriteCount() == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
    EXPECT_EQ(worker.get(), ReadResult::kStopped);
}

TEST(Acquire, WaitsForTheHolderAndGivesUpOnStop) {
    Fixture f;
    auto held = f.link.Acquire();
    ASSERT_TRUE(held);
    std::stop_source stop;
    auto waiter =
        std::async(std::launch::async, [&] { return bool(f.link.Acquire(stop.get_token())); });
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    stop.request_stop();
    EXPECT_FALSE(waiter.get());

    auto next = std::async(std::launch::async, [&] { return bool(f.link.Acquire()); });
    held.Release();
    EXPECT_TRUE(next.get());
}

TEST(DeviceLinkDeathTest, UseWithoutTheLockIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fixture f;
    EXPECT_DEATH(f.link.FindDevice(), "without holding its lock");
}

}  // namespace
}  // namespace qv
