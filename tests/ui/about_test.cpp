/*
 * Checks that the main window's context menu ends with one "&About." entry and that this entry
 * opens a modal About box centred over the window. The menu is opened four ways: two right clicks
 * and two Shift+F10 presses on different controls. An AboutDriver polls on a 5 ms timer. It first
 * records the popup menu's entries and picks the About entry. Then it records the About box's
 * caption, text, icon, modality and offset, and presses OK. The test checks the recorded AboutSeen
 * after each way.
 */
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <functional>

#include "tests/ui/window_fixture.h"
#include "update/firmware_release.h"
#include "ui/about_dlg.h"

namespace qv::test {
namespace {

// The defaults fail the checks if the About box never appears. For example, the offset of (1000,
// 1000) has a Manhattan length of 2000, far over the allowed 2.
struct AboutSeen {
    QStringList menuEntries;
    QString caption;
    QString text;
    bool iconShown = false;
    bool modal = false;
    QPoint centreOffset{1000, 1000};  // About box centre minus main window centre
};

// Picks "&About." from the context menu once it pops up, then records the
// About box and presses its OK button.
class AboutDriver {
public:
    AboutDriver(QWidget* mainWindow, AboutSeen& seen) : m_main(mainWindow), m_seen(seen) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(5);
    }

private:
    // Each driver handles one menu and one About box. A menu without the About entry is closed so
    // the test does not hang on it.
    void Poll() {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            menu != nullptr && !m_menuDone) {
            m_menuDone = true;
            QAction* about = nullptr;
            for (QAction* a : menu->actions()) {
                // Separators are skipped, so menuEntries.last() is the last real entry.
                if (a->isSeparator()) continue;
                m_seen.menuEntries << a->text();
                if (a->text() == QStringLiteral("&About.")) about = a;
            }
            if (menu->actions().size() == 1) {
                // With one entry, the About entry's mnemonic letter alone chooses it.
                QTest::keyClick(menu, Qt::Key_A);  // the entry's mnemonic
            } else if (about != nullptr) {
                menu->setActiveAction(about);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                menu->close();
            }
            return;
        }
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        // Returns until the About box is the active modal widget, and after it has been recorded
        // once.
        if (about == nullptr || m_aboutDone) return;
        m_aboutDone = true;
        m_seen.caption = about->windowTitle();
        m_seen.text = about->findChild<QLabel*>(QStringLiteral("IDC_ABOUT_TEXT"))->text();
        for (const QLabel* label : about->findChildren<QLabel*>()) {
            if (!label->pixmap().isNull()) m_seen.iconShown = true;
        }
        // Counts as modal only if the box is also parented to the main window.
        m_seen.modal = about->isModal() && about->parentWidget() == m_main;
        // For example, a box centre of (400, 300) and a window centre of (401, 301) give (-1, -1),
        // a Manhattan length of 2, which is just within the limit.
        m_seen.centreOffset = about->frameGeometry().center() - m_main->frameGeometry().center();
        // Closing the box here lets the later check find no active modal widget.
        about->findChild<QPushButton*>(QStringLiteral("IDC_ABOUT_OK"))->click();
    }

    QWidget* m_main;
    AboutSeen& m_seen;
    QTimer m_timer;
    bool m_menuDone = false;
    bool m_aboutDone = false;
};

TEST_F(WindowTest, TheContextMenuOpensTheAboutBoxCentredOverTheWindow) {
    const std::pair<const char*, std::function<void(WindowTest&)>> ways[] = {
        {"right click",
         [](WindowTest& t) {
             // A spot of the window's own background, left of every control.
             QTest::mouseClick(t.dlg->windowHandle(), Qt::RightButton, {}, QPoint(2, 2));
         }},
        {"Shift+F10 on the Update button",
         [](WindowTest& t) {
             t.UpdateButton()->setFocus(Qt::OtherFocusReason);
             QTest::keyClick(t.UpdateButton(), Qt::Key_F10, Qt::ShiftModifier);
         }},
        // Where the focus is at start: the field's own menu, the entry last.
        {"Shift+F10 in the Device Version field",
         [](WindowTest& t) {
             QLineEdit* field = t.Edit("IDC_DEVICE_VERSION_EDIT");
             field->setFocus(Qt::OtherFocusReason);
             QTest::keyClick(field, Qt::Key_F10, Qt::ShiftModifier);
         }},
        {"right click on the Device field",
         [](WindowTest& t) {
             QLineEdit* field = t.Edit("IDC_DEVICE_EDIT");
             QTest::mouseClick(t.dlg->windowHandle(), Qt::RightButton, {},
                               field->geometry().center());
         }},
    };
    Open();
    ASSERT_TRUE(WaitForAttached());  // Update enabled, so it can take the focus
    // The window must be active before the clicks and keys that open the menu can reach it.
    QApplication::setActiveWindow(dlg.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    for (const auto& [name, open] : ways) {
        SCOPED_TRACE(name);
        AboutSeen seen;
        {
            // The block destroys the driver, and with it the timer, before the checks and the next
            // way run, so each way gets a fresh driver and a fresh record.
            AboutDriver driver(dlg.get(), seen);
            open(*this);
            QTest::qWait(20);
        }
        ASSERT_FALSE(seen.menuEntries.isEmpty());
        // Even the field's own menu must end with the entry, once.
        EXPECT_EQ(seen.menuEntries.last(), QStringLiteral("&About."));
        EXPECT_EQ(seen.menuEntries.count(QStringLiteral("&About.")), 1);
        EXPECT_EQ(seen.caption, QStringLiteral("About"));
        EXPECT_TRUE(seen.text.startsWith(QStringLiteral("Quorvel Updater")))
            << seen.text.toStdString();
        // Whoever looks knows when the build carries no real release.
        EXPECT_EQ(seen.text.contains(QStringLiteral("test image")), kReleaseIsTestImage)
            << seen.text.toStdString();
        EXPECT_TRUE(seen.iconShown);
        EXPECT_TRUE(seen.modal);
        EXPECT_LE(seen.centreOffset.manhattanLength(), 2)
            << seen.centreOffset.x() << "," << seen.centreOffset.y();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the About box is still open";
        EXPECT_TRUE(dlg->isVisible());
    }
}

}  // namespace
}  // namespace qv::test
