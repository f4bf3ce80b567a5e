// The Qt window and its About box against the one description both windows
// are made of: every control of the template where it says, in dialog units,
// with its text, its kind and its state, nothing else in the window, and the
// tab order the template's order gives.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <string>
#include <vector>

#include "tests/ui/window_fixture.h"
#include "ui/about_dlg.h"
#include "ui/dialog_description.h"
#include "update/firmware_release.h"

namespace qv::test {
namespace {

using dlg::ControlClass;
using dlg::Has;

// Where the control lies, in pixels of the window's dialog units.
QRect Expected(const dlg::ControlDescription& control, DialogBaseUnits units) {
    return DialogRect(control.rect.x, control.rect.y, control.rect.cx, control.rect.cy, units);
}

std::string Describe(const dlg::ControlDescription& control) {
    return std::string(control.idName != nullptr ? control.idName : "(no id)") + " \"" +
           control.text + "\"";
}

// The widget that shows `control`, told by its place alone (an icon control
// shows the icon's size from its rectangle's corner), and what it shows
// measured against the description.
void ExpectShown(QWidget* window, const dlg::ControlDescription& control, DialogBaseUnits units,
                 std::vector<QWidget*>& matched) {
    SCOPED_TRACE(Describe(control));
    const QRect place = Expected(control, units);
    const bool icon = Has(control.style, dlg::kSsIcon);
    QWidget* widget = nullptr;
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QRect at = child->geometry();
        if (icon ? at.topLeft() == place.topLeft() : at == place) widget = child;
    }
    ASSERT_NE(widget, nullptr) << "nothing at " << place.x() << "," << place.y() << " "
                               << place.width() << "x" << place.height();
    matched.push_back(widget);
    if (control.idName != nullptr) {
        EXPECT_EQ(widget->objectName(), QLatin1String(control.idName));
    }
    EXPECT_EQ(widget->isEnabled(), !Has(control.style, dlg::kWsDisabled));
    EXPECT_EQ((widget->focusPolicy() & Qt::TabFocus) != 0, Has(control.style, dlg::kWsTabstop));
    const QString text = QString::fromUtf8(control.text);
    switch (control.controlClass) {
        case ControlClass::kButton:
            if (Has(control.style, dlg::kBsGroupbox)) {
                auto* group = qobject_cast<QGroupBox*>(widget);
                ASSERT_NE(group, nullptr);
                EXPECT_EQ(group->title(), text);
            } else {
                auto* button = qobject_cast<QPushButton*>(widget);
                ASSERT_NE(button, nullptr);
                EXPECT_EQ(button->text(), text);
                EXPECT_EQ(button->isDefault(), Has(control.style, dlg::kBsDefpushbutton));
                EXPECT_FALSE(button->autoDefault());
            }
            break;
        case ControlClass::kStatic: {
            auto* label = qobject_cast<QLabel*>(widget);
            ASSERT_NE(label, nullptr);
            if (icon) {
                EXPECT_FALSE(label->pixmap().isNull());
            } else {
                // A build that carries the test image says so below the text.
                QString shown = text;
                if (control.id == IDC_ABOUT_TEXT && kReleaseIsTestImage) {
                    shown += QLatin1String(dlg::kTestImageLine);
                }
                EXPECT_EQ(label->text(), shown);
                EXPECT_TRUE(label->wordWrap());
            }
            break;
        }
        case ControlClass::kEdit: {
            auto* edit = qobject_cast<QLineEdit*>(widget);
            ASSERT_NE(edit, nullptr);
            EXPECT_EQ(edit->isReadOnly(), Has(control.style, dlg::kEsReadonly));
            EXPECT_EQ(edit->alignment() & Qt::AlignHorizontal_Mask,
                      Has(control.style, dlg::kEsCenter) ? Qt::AlignHCenter : Qt::AlignLeft);
            break;
        }
        case ControlClass::kProgress:
            EXPECT_NE(qobject_cast<QProgressBar*>(widget), nullptr);
            break;
    }
}

// The window shows the description, and nothing else.
void ExpectLaidOut(QWidget* window, const dlg::DialogDescription& dialog, DialogBaseUnits units) {
    EXPECT_EQ(window->windowTitle(), QString::fromUtf8(dialog.caption));
    EXPECT_EQ(window->size(), DialogSize(dialog.rect.cx, dialog.rect.cy, units));
    std::vector<QWidget*> matched;
    for (const dlg::ControlDescription& control : dialog.controls) {
        ExpectShown(window, control, units, matched);
    }
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow()) continue;
        EXPECT_NE(std::find(matched.begin(), matched.end(), child), matched.end())
            << "not in the description: " << child->metaObject()->className() << " "
            << child->objectName().toStdString();
    }

    // Tab goes from each tab stop to the next in template order.
    std::vector<QWidget*> stops;
    for (std::size_t i = 0; i < dialog.controls.size(); ++i) {
        if (Has(dialog.controls[i].style, dlg::kWsTabstop) && i < matched.size()) {
            stops.push_back(matched[i]);
        }
    }
    for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
        QWidget* next = stops[i]->nextInFocusChain();
        while ((next->focusPolicy() & Qt::TabFocus) == 0 && next != stops[i]) {
            next = next->nextInFocusChain();
        }
        EXPECT_EQ(next, stops[i + 1]) << "after " << stops[i]->objectName().toStdString();
    }
}

TEST_F(WindowTest, TheWindowIsLaidOutAsTheDescriptionSays) {
    unit->Unplug();  // Update keeps its first state
    Open();
    ExpectLaidOut(dlg.get(), dlg::kUpdateDialog, dlg->BaseUnits());
}

TEST_F(WindowTest, TheAboutBoxIsLaidOutAsTheDescriptionSays) {
    CAboutDlg about;
    ExpectLaidOut(&about, dlg::kAboutDialog, MeasureBaseUnits(about.font()));
}

}  // namespace
}  // namespace qv::test
