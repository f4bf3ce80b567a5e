// udev's hotplug events for hidraw nodes served by the bridge, as udevd
// sends them, through libudev's real monitor: what the source makes of
// them, what it ignores, and the monitor on hidapi finding and losing the
// unit by them alone. Without udev to listen to, the monitor works on its
// rhythm as before, and nothing is said about it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "device/udev_hotplug.h"
#include "tests/e2e/hotplug_fixture.h"
#include "tests/monitor/hotplug_support.h"
#include "tests/monitor/monitor_support.h"
#include "ui/device_monitor.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using sim::SimulatedUnit;
using test::HeardEvents;
using test::Journal;
using test::RecordingMonitorView;
using ::testing::ElementsAre;

TEST_F(HotplugEndToEnd, TheSourceReportsWhatUdevSendsForTheServedNodes) {
    auto source = MakeUdevHotplug();
    HeardEvents heard(*source);
    // Each step waits for the last one's event: the ids are read from sysfs
    // when the event is taken in, and a node pulled by then has none.
    AnnounceDecoys();
    PlugUnit(2, std::make_shared<SimulatedUnit>());
    heard.Await(3);
    Pull(2);
    heard.Await(4);
    PlugAgain(2);
    EXPECT_THAT(heard.Await(5),
                ElementsAre("add /dev/hidraw0 1234:5678", "add /dev/hidraw1 0079:0006",
                            "add /dev/hidraw2 0079:1836", "remove /dev/hidraw2",
                            "add /dev/hidraw2 0079:1836"));
}

// What libudev drops (another subsystem, a broken header, a device it cannot
// make out) and what the source has no use for (a change, an event without
// a node) is never reported, and the source goes on listening. An add whose
// node has already gone again is reported without ids: nobody takes it for
// a unit.
TEST_F(HotplugEndToEnd, TheSourceSurvivesWhatItCannotUseAndReportsNothingOfIt) {
    auto source = MakeUdevHotplug();
    HeardEvents heard(*source);
    AddUnit(2, std::make_shared<SimulatedUnit>());
    const std::string devpath = "/devices/platform/qv-e2e/if9/0003:0079:1836.0FFF/hidraw/hidraw9";

    std::vector<std::vector<std::uint8_t>> messages;
    UdevHeader input;
    input.subsystem = "input";
    messages.push_back(
        UdevMessage(input, {"ACTION=add", "DEVPATH=/devices/virtual/input/input9",
                            "SUBSYSTEM=input", "DEVNAME=/dev/input/event9", "SEQNUM=1"}));
    UdevHeader lying;  // says hidraw to the socket filter, is not
    messages.push_back(UdevMessage(lying, {"ACTION=add", "DEVPATH=/devices/virtual/input/input9",
                                           "SUBSYSTEM=input", "SEQNUM=2"}));
    UdevHeader wrongMagic;
    wrongMagic.magic = 0xfeedcaff;
    messages.push_back(UdevMessage(wrongMagic, udev.NodeProperties(2, devpath)));
    UdevHeader pastTheEnd;
    pastTheEnd.propertiesOffset = 4096;
    messages.push_back(UdevMessage(pastTheEnd, {"ACTION=add", "DEVPATH=" + devpath}));
    messages.push_back(std::vector<std::uint8_t>{'l', 'i', 'b', 'u', 'd', 'e', 'v', 0});
    messages.push_back(UdevMessage({}, {"ACTION=add", "DEVPATH=" + devpath, "SUBSYSTEM=hidraw",
                                        "DEVNAME=/dev/hidraw9"}));  // no SEQNUM
    messages.push_back(UdevMessage(
        {}, {"ACTION=add", "DEVPATH=" + devpath, "SUBSYSTEM=hidraw", "SEQNUM=3"}));  // no node
    std::mt19937 rng(12);
    std::vector<std::uint8_t> noise = UdevMessage({}, {});
    for (int i = 0; i < 300; ++i) noise.push_back(static_cast<std::uint8_t>(rng()));
    messages.push_back(noise);
    for (const auto& message : messages) ASSERT_TRUE(udev.Send(message));
    ASSERT_TRUE(udev.Add(2));
    ASSERT_TRUE(udev.Change(2));
    std::vector<std::string> vanished = udev.NodeProperties(9, devpath);
    vanished.insert(vanished.begin(), "ACTION=add");
    ASSERT_TRUE(udev.Send(UdevMessage({}, vanished)));
    ASSERT_TRUE(udev.Remove(2));

    EXPECT_THAT(heard.Await(3), ElementsAre("add /dev/hidraw2 0079:1836",
                                            "add /dev/hidraw9 0000:0000", "remove /dev/hidraw2"));
}

class MonitorOnUdev : public HotplugEndToEnd {
protected:
    Journal journal;
    std::shared_ptr<RecordingMonitorView> view = std::make_shared<RecordingMonitorView>(journal);
    std::shared_ptr<DeviceLink> link =
        std::make_shared<DeviceLink>(std::make_shared<HidapiBus>(), kLongAnswerTimeout);
};

// The monitor's waits never run out here: every pass it makes, an event
// called for; the other devices' events call for none.
TEST_F(MonitorOnUdev, FindsAndLosesTheUnitByEventsAlone) {
    auto clock = std::make_shared<HeldClock>();
    auto source = MakeUdevHotplug();
    DeviceMonitor monitor(link, view, clock, source);
    monitor.Start();
    ASSERT_TRUE(test::Eventually([&] { return clock->Waits() == 1; }));
    HeardEvents heard(*source);

    AnnounceDecoys();
    heard.Await(2);
    EXPECT_FALSE(clock->LatestWaitEnded());
    EXPECT_EQ(clock->Waits(), 1);
    PlugUnit(2, std::make_shared<SimulatedUnit>(0x002C, 0x0110));
    ASSERT_TRUE(test::Eventually([&] { return view->Current().updateEnabled; }));
    Pull(2);
    ASSERT_TRUE(test::Eventually([&] { return view->Current().progress == 0; }));
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());

    EXPECT_THAT(journal.Entries(),
                ElementsAre("device: Quorvel Update", "version: V1.10", "update: on",
                            "device: ", "version: ", "update: off", "progress: 0"));
    EXPECT_EQ(rig->OpenCount(0) + rig->OpenCount(1), 0u);
}

// Where udev is not running (no control file: a container), libudev's
// monitor listens to no group. The source then hears nothing of what is
// sent, says nothing, and the monitor finds and loses the unit on its rhythm.
TEST_F(MonitorOnUdev, WithoutUdevRunningTheMonitorWorksOnItsRhythmAndSaysNothing) {
    ASSERT_EQ(rename("/run/udev/control", "/run/udev/control.away"), 0);
    int errPipe[2];
    ASSERT_EQ(pipe2(errPipe, O_CLOEXEC | O_NONBLOCK), 0);
    const int savedErr = dup(STDERR_FILENO);
    dup2(errPipe[1], STDERR_FILENO);

    auto deaf = MakeUdevHotplug();
    ASSERT_EQ(rename("/run/udev/control.away", "/run/udev/control"), 0);
    auto listening = MakeUdevHotplug();
    HeardEvents heardDeaf(*deaf), heard(*listening);
    {
        DeviceMonitor monitor(link, view, MakeRealClock(), deaf);
        monitor.Start();
        PlugUnit(2, std::make_shared<SimulatedUnit>(0x002C, 0x0110));
        EXPECT_TRUE(test::Eventually([&] { return view->Current().updateEnabled; }));
        Pull(2);
        EXPECT_TRUE(test::Eventually([&] { return view->Current().progress == 0; }));
        heard.Await(2);
        EXPECT_TRUE(heardDeaf.Heard().empty());
    }
    deaf.reset();

    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    close(errPipe[1]);
    char said[256];
    const ssize_t n = read(errPipe[0], said, sizeof said);
    close(errPipe[0]);
    EXPECT_LE(n, 0) << std::string(said, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace
}  // namespace qv::e2e
