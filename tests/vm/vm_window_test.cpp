// The program's window on the kernel's own USB stack, with udevd's events:
// it shows the plugged unit, updates it to the "OK" box, and clears the
// unit once its gadget is pulled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "device/udev_hotplug.h"
#include "tests/e2e/update_sequence.h"
#include "tests/ui/ui_test_support.h"
#include "tests/vm/vm_fixture.h"
#include "ui/device_monitor.h"
#include "ui/monitor_clock.h"
#include "ui/update_firmware_dlg.h"

namespace qv::vm {
namespace {

// Bounds on a hang, not timings under test: the guest's processor may be
// emulated.
constexpr int kShowWaitMs = 30000;

TEST_F(VmTest, TheWindowShowsTheUnitUpdatesItAndClearsItWhenItsGadgetIsPulled) {
    auto unit = Unit();
    auto dlg = std::make_unique<CUpdateFirmwareDlg>(
        std::make_shared<DeviceLink>(std::make_shared<HidapiBus>()), MakeRealClock(),
        MakeUdevHotplug());
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    auto* update = dlg->findChild<QPushButton*>(QStringLiteral("IDC_UPDATE_BUTTON"));
    auto* device = dlg->findChild<QLineEdit*>(QStringLiteral("IDC_DEVICE_EDIT"));
    auto* version = dlg->findChild<QLineEdit*>(QStringLiteral("IDC_DEVICE_VERSION_EDIT"));
    auto* progress = dlg->findChild<QProgressBar*>();
    ASSERT_TRUE(update && device && version && progress);

    UsbGadget* g = Plug(0, "QV-VM-0001", unit);
    ASSERT_TRUE(g);
    ASSERT_TRUE(QTest::qWaitFor([&] { return update->isEnabled(); }, kShowWaitMs))
        << "the window never showed the unit at " << g->Node();
    EXPECT_EQ(device->text(), QStringLiteral("Quorvel Update"));
    EXPECT_EQ(version->text(), QStringLiteral("V1.10"));

    std::vector<test::ShownBox> boxes;
    {
        test::ModalCatcher catcher;
        QTest::mouseClick(dlg->windowHandle(), Qt::LeftButton, {}, update->geometry().center());
        boxes = catcher.Boxes();
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption.toStdString(), "OK");
    EXPECT_EQ(boxes[0].text.toStdString(), e2e::UpdateOkText());
    EXPECT_EQ(version->text(), QStringLiteral("V1.15"));
    EXPECT_TRUE(HoldsTheRelease(*unit));

    ASSERT_TRUE(g->Pull());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !update->isEnabled(); }, kShowWaitMs))
        << "the window never cleared the pulled unit";
    EXPECT_EQ(device->text(), QString());
    EXPECT_EQ(version->text(), QString());
    EXPECT_EQ(progress->value(), 0);
    dlg->close();
    EXPECT_FALSE(dlg->MonitorRunning());
}

}  // namespace
}  // namespace qv::vm
