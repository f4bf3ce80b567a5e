#include <QComboBox>
#include <QSpinBox>

#include "app/sim_control_window.h"
#include "tests/ui/window_fixture.h"
#include "update/firmware_release.h"

namespace qv::test {
namespace {

class DemoControlTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        control = std::make_unique<SimControlWindow>(unit);
    }
    void TearDown() override {
        WindowTest::TearDown();
        control.reset();
    }
    void Press(const char* name) {
        QTest::mouseClick(control->findChild<QPushButton*>(QLatin1String(name)), Qt::LeftButton);
    }
    void ChooseFault(SimControlWindow::Fault fault) {
        control->findChild<QComboBox*>(QStringLiteral("fault"))
            ->setCurrentIndex(static_cast<int>(fault));
        Press("applyFault");
    }
    std::unique_ptr<SimControlWindow> control;
};

TEST_F(DemoControlTest, PlugUnplugAndVersionReachTheWindow) {
    Open();
    ASSERT_TRUE(WaitForAttached());
    Press("unplug");
    EXPECT_FALSE(unit->IsPlugged());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !UpdateButton()->isEnabled(); }, kWaitMs));
    EXPECT_EQ(Text("IDC_DEVICE_EDIT"), QString());

    control->findChild<QSpinBox*>(QStringLiteral("version"))->setValue(0x0123);
    Press("setVersion");
    Press("plug");
    ASSERT_TRUE(WaitForAttached());
    EXPECT_EQ(Text("IDC_DEVICE_VERSION_EDIT"), QStringLiteral("V1.23"));
}

TEST_F(DemoControlTest, EachFaultEndsTheUpdateAsItShould) {
    struct Case {
        SimControlWindow::Fault fault;
        QStringList texts;  // any of these; one where only one is right
        bool frameTiming;
    };
    const Case cases[] = {
        {SimControlWindow::Fault::kWrongChecksum, {QStringLiteral("Checksum error!")}, false},
        // Every read times out. The version and the erase and write-page
        // answers may go missing; the checksum's may not, and page 0's is
        // the first.
        {SimControlWindow::Fault::kNeverAnswer,
         {QStringLiteral("Device Checksum Read error!")},
         false},
        // Where in page 10 the unit goes depends on the watch thread.
        {SimControlWindow::Fault::kVanishDuringUpdate,
         {QStringLiteral("Device Rom Erase error!"), QStringLiteral("Device Rom Update error!"),
          QStringLiteral("Device Rom Write error!"), QStringLiteral("Device Checksum Read error!")},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        SetUp();
        unit->SetFrameTiming(c.frameTiming);
        Open(std::chrono::milliseconds(100));
        ASSERT_TRUE(WaitForAttached());
        ChooseFault(c.fault);
        ModalCatcher boxes;
        ClickUpdate();
        ASSERT_EQ(boxes.Boxes().size(), 1u);
        EXPECT_EQ(boxes.Boxes()[0].caption, QStringLiteral("Error"));
        EXPECT_TRUE(c.texts.contains(boxes.Boxes()[0].text)) << boxes.Boxes()[0].text.toStdString();
        EXPECT_LT(Progress()->value(), kProgressUnits);
        TearDown();
    }
}

TEST_F(DemoControlTest, AnotherDeviceTypeIsShownAsUnknown) {
    ChooseFault(SimControlWindow::Fault::kOtherDeviceType);
    Open();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Text("IDC_DEVICE_EDIT") == QStringLiteral("Unknown device !"); }, kWaitMs));
    EXPECT_FALSE(UpdateButton()->isEnabled());
}

// The steering window beside the main window, whole on the work area, on a
// 1024 x 768 screen with a 30 pixel panel at its bottom.
TEST(DemoSteeringPlace, BesideTheMainWindowAndWholeOnTheWorkArea) {
    const SimSteering::Rect area{0, 0, 1024, 738};
    struct Case {
        const char* what;
        SimSteering::Rect main;
        int width, height;
        SimSteering::Point expected;
    };
    const Case cases[] = {
        {"right of it", {100, 200, 330, 320}, 300, 150, {446, 200}},
        {"left of it", {500, 224, 330, 320}, 300, 150, {184, 224}},
        // Room on neither side: as far right as the work area goes.
        {"over its side", {300, 200, 330, 320}, 400, 150, {624, 200}},
        {"moved up to the work area's bottom", {100, 650, 330, 100}, 300, 150, {446, 588}},
        {"below the work area's top", {100, -40, 330, 320}, 300, 150, {446, 0}},
    };
    for (const Case& c : cases) {
        const SimSteering::Point at = SimSteering::PlaceBeside(c.main, c.width, c.height, area);
        EXPECT_EQ(at.x, c.expected.x) << c.what;
        EXPECT_EQ(at.y, c.expected.y) << c.what;
    }
}

}  // namespace
}  // namespace qv::test
