// The program's window on the real stack: hidapi, udev and a hidraw node
// with a simulated unit behind it. The monitor finds the unit by itself, a
// click on Update runs the whole update, and the result box reports it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <numeric>
#include <vector>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "tests/e2e/e2e_fixture.h"
#include "ui/update_firmware_dlg.h"
#include "update/firmware_release.h"

namespace qv::e2e {
namespace {

// A bound on waiting for the monitor's own rhythm (a probe a second), not a
// timing under test.
constexpr int kAttachWaitMs = 10000;

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "e2e_window_tests";
        static char* argv[] = {name, nullptr};
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};

[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

struct Box {
    QString caption, text;
    int buttons = 0;
};

// Modal boxes run their own event loop on the UI thread; a timer of that
// thread sees each box, records it and presses its button.
class BoxCatcher {
public:
    BoxCatcher() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box == m_last || !box->isVisible()) return;
            m_last = box;
            boxes.push_back(
                {box->windowTitle(), box->text(), static_cast<int>(box->buttons().size())});
            if (!box->buttons().isEmpty()) box->buttons().front()->click();
        });
        m_timer.start(5);
    }
    std::vector<Box> boxes;

private:
    QTimer m_timer;
    QMessageBox* m_last = nullptr;
};

TEST_F(EndToEnd, TheWindowFindsTheUnitAndUpdatesIt) {
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    AddDecoys();
    AddUnit(2, unit);

    auto dlg = std::make_unique<CUpdateFirmwareDlg>(
        std::make_shared<DeviceLink>(std::make_shared<HidapiBus>()));
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    auto* update = dlg->findChild<QPushButton*>(QStringLiteral("IDC_UPDATE_BUTTON"));
    auto* device = dlg->findChild<QLineEdit*>(QStringLiteral("IDC_DEVICE_EDIT"));
    auto* version = dlg->findChild<QLineEdit*>(QStringLiteral("IDC_DEVICE_VERSION_EDIT"));
    ASSERT_NE(update, nullptr);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(version, nullptr);

    ASSERT_TRUE(QTest::qWaitFor([&] { return update->isEnabled(); }, kAttachWaitMs))
        << "the monitor never found the unit behind /dev/hidraw2";
    EXPECT_EQ(device->text(), QStringLiteral("Quorvel Update"));
    EXPECT_EQ(version->text(), QStringLiteral("V1.10"));
    EXPECT_EQ(rig->OpenCount(0) + rig->OpenCount(1), 0u);

    BoxCatcher catcher;
    QTest::mouseClick(dlg->windowHandle(), Qt::LeftButton, {}, update->geometry().center());

    ASSERT_EQ(catcher.boxes.size(), 1u);
    char expected[96];
    std::snprintf(expected, sizeof expected,
                  "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x0115",
                  std::accumulate(PageChecksumTable.begin(), PageChecksumTable.end(), 0u));
    EXPECT_EQ(catcher.boxes[0].caption.toStdString(), "OK");
    EXPECT_EQ(catcher.boxes[0].text.toStdString(), expected);
    EXPECT_EQ(catcher.boxes[0].buttons, 1);
    EXPECT_EQ(version->text(), QStringLiteral("V1.15"));
    for (std::size_t page = 0; page < kMainPageCount; ++page) {
        EXPECT_TRUE(unit->PageCommitted(page)) << page;
    }
    EXPECT_FALSE(unit->SawInterleave());
    dlg->close();
    EXPECT_FALSE(dlg->MonitorRunning());
}

}  // namespace
}  // namespace qv::e2e
