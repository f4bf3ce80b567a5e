// The real main window on a simulated unit.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "device/device_link.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/ui/ui_test_support.h"
#include "ui/update_firmware_dlg.h"

namespace qv::test {

inline constexpr std::uint16_t kUnitType = 0x002C;
inline constexpr std::uint16_t kOlderVersion = 0x0110;
inline constexpr std::uint16_t kNewerVersion = 0x0116;
inline constexpr int kWaitMs = 10000;  // a bound on waits for the monitor, not a timing

class WindowTest : public ::testing::Test {
public:  // the cases' tables reach the window through the fixture
    void SetUp() override {
        unit = std::make_shared<sim::SimulatedUnit>(kUnitType, kOlderVersion);
        unit->SetVersionAfterUpdate(0x0115);
        bus = sim::SimBus::WithUnit(unit);
        clock = std::make_shared<GateClock>();
    }
    void TearDown() override { dlg.reset(); }

    template <typename Dialog = CUpdateFirmwareDlg>
    Dialog& Open(std::chrono::milliseconds answerTimeout = kAnswerTimeout) {
        link = std::make_shared<DeviceLink>(bus, answerTimeout);
        auto owned = std::make_unique<Dialog>(link, clock);
        Dialog& ref = *owned;
        dlg = std::move(owned);
        dlg->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        return ref;
    }

    QPushButton* UpdateButton() const {
        return dlg->findChild<QPushButton*>(QStringLiteral("IDC_UPDATE_BUTTON"));
    }
    QLineEdit* Edit(const char* name) const {
        return dlg->findChild<QLineEdit*>(QLatin1String(name));
    }
    QString Text(const char* name) const { return Edit(name)->text(); }
    QProgressBar* Progress() const {
        return dlg->findChild<QProgressBar*>(QStringLiteral("IDC_UPDATE_PROGRESS"));
    }

    bool WaitForAttached() {
        return QTest::qWaitFor([this] { return UpdateButton()->isEnabled(); }, kWaitMs);
    }

    // A click on the button through the window, as the pointer gives it.
    void ClickUpdate(Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(dlg->windowHandle(), Qt::LeftButton, modifiers,
                          UpdateButton()->geometry().center());
    }

    std::shared_ptr<sim::SimulatedUnit> unit;
    std::shared_ptr<sim::SimBus> bus;
    std::shared_ptr<DeviceLink> link;
    std::shared_ptr<GateClock> clock;
    std::unique_ptr<CUpdateFirmwareDlg> dlg;
};

// How many requests with that command code reached the unit.
std::size_t CountRequests(const sim::SimulatedUnit& unit, std::uint8_t code);

}  // namespace qv::test
