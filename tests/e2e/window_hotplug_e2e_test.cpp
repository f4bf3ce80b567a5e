// The program's window on the real stack with udev's events: hidapi, udev's
// monitor, and a hidraw node with a simulated unit behind it. The monitor's
// waits never run out here, so the window shows the plugged unit and clears
// the pulled one through the events alone.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "device/udev_hotplug.h"
#include "tests/e2e/hotplug_fixture.h"
#include "ui/update_firmware_dlg.h"

namespace qv::e2e {
namespace {

// A bound on a hang, not a timing under test.
constexpr int kEventWaitMs = 10000;

TEST_F(HotplugEndToEnd, TheWindowShowsAPluggedUnitAndClearsAPulledOneOnUdevsEvents) {
    auto clock = std::make_shared<HeldClock>();
    auto dlg = std::make_unique<CUpdateFirmwareDlg>(
        std::make_shared<DeviceLink>(std::make_shared<HidapiBus>(), kLongAnswerTimeout), clock,
        MakeUdevHotplug());
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    auto* update = dlg->findChild<QPushButton*>(QStringLiteral("IDC_UPDATE_BUTTON"));
    auto* device = dlg->findChild<QLineEdit*>(QStringLiteral("IDC_DEVICE_EDIT"));
    auto* version = dlg->findChild<QLineEdit*>(QStringLiteral("IDC_DEVICE_VERSION_EDIT"));
    auto* progress = dlg->findChild<QProgressBar*>();
    ASSERT_NE(update, nullptr);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(version, nullptr);
    ASSERT_NE(progress, nullptr);

    AnnounceDecoys();
    PlugUnit(2, std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110));
    ASSERT_TRUE(QTest::qWaitFor([&] { return update->isEnabled(); }, kEventWaitMs))
        << "the window never showed the unit announced at /dev/hidraw2";
    EXPECT_EQ(device->text(), QStringLiteral("Quorvel Update"));
    EXPECT_EQ(version->text(), QStringLiteral("V1.10"));
    EXPECT_EQ(rig->OpenCount(0) + rig->OpenCount(1), 0u);

    progress->setValue(30);  // what an update would have left there
    Pull(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return progress->value() == 0; }, kEventWaitMs))
        << "the window never cleared the unit pulled from /dev/hidraw2";
    EXPECT_EQ(device->text(), QString());
    EXPECT_EQ(version->text(), QString());
    EXPECT_FALSE(update->isEnabled());

    dlg->close();
    EXPECT_FALSE(dlg->MonitorRunning());
}

}  // namespace
}  // namespace qv::e2e
