// udev itself in the guest: systemd-udevd with the host's rules and the
// package's own, handling the kernel's events for the gadgets' devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "device/udev_hotplug.h"
#include "tests/e2e/hotplug_fixture.h"
#include "tests/monitor/hotplug_support.h"
#include "tests/monitor/monitor_support.h"
#include "tests/vm/vm_fixture.h"
#include "ui/device_monitor.h"

namespace qv::vm {
namespace {

using ::testing::ElementsAre;

class UdevVmTest : public VmTest {
protected:
    void SetUp() override {
        // The guest's script starts udevd before the tests; without it these
        // tests say nothing about udev.
        ASSERT_EQ(access("/run/udev/control", F_OK), 0) << "systemd-udevd is not running";
        // The events of earlier tests' gadgets are all out before a test
        // listens: udevd takes its time over them on an emulated processor.
        Settle();
    }
    // Until udevd has handled every event the kernel has sent so far.
    static void Settle() { ASSERT_EQ(std::system("udevadm settle --timeout=60"), 0); }
};

// udevd keeps a node's tags under /run/udev/tags/<tag>/c<major>:<minor>.
bool TaggedUaccess(const std::string& node) {
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) return false;
    const std::string tag = "/run/udev/tags/uaccess/c" + std::to_string(major(st.st_rdev)) + ":" +
                            std::to_string(minor(st.st_rdev));
    return access(tag.c_str(), F_OK) == 0;
}

TEST_F(UdevVmTest, ThePackagesRuleTagsTheUnitsNodeForTheSeatAndNoOtherDevice) {
    UsbGadget* unit = Plug(0, "QV-VM-0001", Unit());
    // Another device with the unit's vendor id.
    UsbGadget* other = Plug(1, "QV-VM-0002", nullptr, {.vendorId = 0x0079, .productId = 0x5678});
    ASSERT_TRUE(unit && other);
    Settle();
    EXPECT_TRUE(TaggedUaccess(unit->Node())) << unit->Node();
    EXPECT_FALSE(TaggedUaccess(other->Node())) << other->Node();
}

// The kernel's events as udevd passes them on: the source reports the
// unit's node with its ids as it comes and the node as it goes.
TEST_F(UdevVmTest, TheHotplugSourceHearsTheKernelsEventsForAUnitPluggedAndPulled) {
    auto source = MakeUdevHotplug();
    test::HeardEvents heard(*source);
    UsbGadget* g = Plug(0, "QV-VM-0001", Unit());
    ASSERT_TRUE(g);
    const std::string node = g->Node();
    // The ids are read from sysfs as the event is taken in: the gadget stays
    // until then.
    ASSERT_TRUE(heard.AwaitEvent("add " + node + " 0079:1836"))
        << ::testing::PrintToString(heard.Heard());
    ASSERT_TRUE(g->Pull());
    EXPECT_THAT(heard.Await(2), ElementsAre("add " + node + " 0079:1836", "remove " + node));
}

// The monitor's waits never run out: it finds the unit, and loses it,
// through the kernel's events alone.
TEST_F(UdevVmTest, TheMonitorIdentifiesAPluggedUnitAndClearsAPulledOneByEventsAlone) {
    test::Journal journal;
    auto view = std::make_shared<test::RecordingMonitorView>(journal);
    auto link =
        std::make_shared<DeviceLink>(std::make_shared<HidapiBus>(), e2e::kLongAnswerTimeout);
    auto clock = std::make_shared<e2e::HeldClock>();
    auto source = MakeUdevHotplug();
    DeviceMonitor monitor(link, view, clock, source);
    monitor.Start();
    ASSERT_TRUE(test::Eventually([&] { return clock->Waits() == 1; }));

    UsbGadget* g = Plug(0, "QV-VM-0001", Unit());
    ASSERT_TRUE(g);
    // A bound on a hang: udevd's rules run on an emulated processor.
    ASSERT_TRUE(
        test::Eventually([&] { return view->Current().updateEnabled; }, std::chrono::seconds(30)));
    ASSERT_TRUE(g->Pull());
    ASSERT_TRUE(
        test::Eventually([&] { return view->Current().progress == 0; }, std::chrono::seconds(30)));
    monitor.Stop();
    EXPECT_THAT(journal.Entries(),
                ElementsAre("device: Quorvel Update", "version: V1.10", "update: on",
                            "device: ", "version: ", "update: off", "progress: 0"));
    EXPECT_EQ(clock->Waits(), 3) << "the monitor woke without an event";
}

}  // namespace
}  // namespace qv::vm
