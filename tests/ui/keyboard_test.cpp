// What the pointer does with Shift held can be done from the keyboard too.
#include <QApplication>
#include <QWindow>

#include "device/hid_report.h"
#include "tests/ui/window_fixture.h"

namespace qv::test {
namespace {

TEST_F(WindowTest, ShiftWithSpaceOnUpdateOverridesTheNewerVersionGuard) {
    struct Case {
        Qt::KeyboardModifiers modifiers;
        QString caption;
        bool erased;
    };
    const Case cases[] = {
        {Qt::NoModifier, QStringLiteral("Error"), false},
        {Qt::ShiftModifier, QStringLiteral("OK"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modifiers == Qt::NoModifier ? "Space" : "Shift+Space");
        SetUp();
        unit->SetVersion(kNewerVersion);
        Open();
        ASSERT_TRUE(WaitForAttached());
        QApplication::setActiveWindow(dlg.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
        UpdateButton()->setFocus(Qt::TabFocusReason);
        ModalCatcher boxes;
        // Through the window, as the keyboard gives it: the press carries
        // the modifiers the Update handler asks for.
        QTest::keyClick(dlg->windowHandle(), Qt::Key_Space, c.modifiers);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.Boxes().empty(); }, kWaitMs));
        EXPECT_EQ(boxes.Boxes()[0].caption, c.caption);
        EXPECT_EQ(CountRequests(*unit, CMD_ERASE_PAGE) > 0, c.erased);
        TearDown();
    }
}

}  // namespace
}  // namespace qv::test
