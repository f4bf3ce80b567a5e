/*
 * Builds a dialog's Qt widgets from its description. The constructor walks the controls in
 * template order. For each one, the optional maker supplies a widget, or MakeControl makes the
 * standard one. The control's dialog-unit rectangle is turned into pixels with the window font's
 * measured base units, and Configure applies its text and styles. The same walk chains the tab
 * order and lets each static text name the control after it, and a later pass names unlabelled
 * controls after the group box around them. One widget is pushed per control, so m_widgets stays
 * index-parallel to dialog.controls, and Control(id) relies on this.
 */
#include "ui/dialog_layout.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "ui/app_icon.h"

namespace qv {

namespace {

using dlg::ControlClass;
using dlg::Has;

QRect PlaceOf(const dlg::RectDlu& rect, DialogBaseUnits units) {
    return DialogRect(rect.x, rect.y, rect.cx, rect.cy, units);
}

bool IsGroupBox(const dlg::ControlDescription& control) {
    return control.controlClass == ControlClass::kButton && Has(control.style, dlg::kBsGroupbox);
}

bool IsText(const dlg::ControlDescription& control) {
    return control.controlClass == ControlClass::kStatic && !Has(control.style, dlg::kSsIcon);
}

}  // namespace

QWidget* DialogLayout::MakeControl(const dlg::ControlDescription& control, QWidget* parent) {
    switch (control.controlClass) {
        case ControlClass::kButton:
            if (IsGroupBox(control)) return new QGroupBox(parent);
            return new QPushButton(parent);
        case ControlClass::kStatic:
            return new QLabel(parent);
        case ControlClass::kEdit:
            return new QLineEdit(parent);
        case ControlClass::kProgress:
            return new QProgressBar(parent);
    }
    return nullptr;
}

namespace {

// What the control's text and styles make of its widget, whoever made it.
void Configure(QWidget* widget, const dlg::ControlDescription& control) {
    const QString text = QString::fromUtf8(control.text);
    // The branch is chosen by the widget's actual type, so a maker's own widget is configured too
    // if it derives from one of these classes. Any other widget gets only the enabled state at the
    // end.
    if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        group->setTitle(text);
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
        button->setText(text);
        // Only the template's default button is one; no other becomes it by
        // taking the focus.
        button->setAutoDefault(false);
        button->setDefault(Has(control.style, dlg::kBsDefpushbutton));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (Has(control.style, dlg::kSsIcon)) {
            // The program has one icon; an icon control shows it at the large
            // icon size, whatever its rectangle.
            label->setPixmap(AppIcon().pixmap(kLargeIconPx, kLargeIconPx));
        } else {
            label->setText(text);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            // Top-left alignment with word wrap lets a long text flow down inside its rectangle.
            label->setWordWrap(true);
        }
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(text);
        edit->setReadOnly(Has(control.style, dlg::kEsReadonly));
        edit->setAlignment((Has(control.style, dlg::kEsCenter) ? Qt::AlignHCenter : Qt::AlignLeft) |
                           Qt::AlignVCenter);
    } else if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
        bar->setTextVisible(false);
    }
    // This applies to every widget whatever its type: WS_DISABLED in the template starts it
    // disabled.
    widget->setEnabled(!Has(control.style, dlg::kWsDisabled));
}

}  // namespace

DialogLayout::DialogLayout(const dlg::DialogDescription& dialog, QWidget* window,
                           const ControlMaker& maker)
    : m_dialog(dialog) {
    window->setWindowTitle(QString::fromUtf8(dialog.caption));
    window->setFont(DialogFont());
    // Measured after setFont, so the units follow the font the window really got rather than the
    // default one.
    m_units = MeasureBaseUnits(window->font());
    window->setFixedSize(DialogSize(dialog.rect.cx, dialog.rect.cy, m_units));

    QWidget* previousTabStop = nullptr;
    QLabel* pendingLabel = nullptr;
    std::vector<QGroupBox*> groups;
    for (const dlg::ControlDescription& control : dialog.controls) {
        // A null from the maker, or no maker at all, falls back to the standard widget.
        QWidget* widget = maker ? maker(control, window) : nullptr;
        if (widget == nullptr) widget = MakeControl(control, window);
        if (control.idName != nullptr) widget->setObjectName(QLatin1String(control.idName));
        QRect place = PlaceOf(control.rect, m_units);
        // An icon control takes the icon's own size at its top left corner.
        if (Has(control.style, dlg::kSsIcon)) place.setSize({kLargeIconPx, kLargeIconPx});
        widget->setGeometry(place);
        Configure(widget, control);

        if (Has(control.style, dlg::kWsTabstop)) {
            if (previousTabStop != nullptr) QWidget::setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        } else {
            // Only the TabFocus bit is cleared, so a widget with strong focus still takes the
            // focus on a click.
            widget->setFocusPolicy(
                static_cast<Qt::FocusPolicy>(widget->focusPolicy() & ~Qt::TabFocus));
        }

        // A screen reader would read the label's colon with the name.
        if (pendingLabel != nullptr && !IsText(control) && !IsGroupBox(control)) {
            pendingLabel->setBuddy(widget);
            QString name = pendingLabel->text();
            // For example, "Device:" becomes the accessible name "Device".
            if (name.endsWith(QLatin1Char(':'))) name.chop(1);
            widget->setAccessibleName(name);
        }
        // Reset after every control, so a label names only the control right after it. A label
        // followed by a group box or another label names nothing.
        pendingLabel = IsText(control) ? qobject_cast<QLabel*>(widget) : nullptr;
        if (auto* group = qobject_cast<QGroupBox*>(widget)) groups.push_back(group);
        m_widgets.push_back(widget);
    }

    for (std::size_t i = 0; i < m_widgets.size(); ++i) {
        QWidget* widget = m_widgets[i];
        // Text controls, group boxes, controls already named and controls with a text of their
        // own, such as buttons, are left as they are.
        if (!widget->accessibleName().isEmpty() || IsText(dialog.controls[i]) ||
            IsGroupBox(dialog.controls[i]) ||
            !QString::fromUtf8(dialog.controls[i].text).isEmpty()) {
            continue;
        }
        for (QGroupBox* group : groups) {
            // All widgets share the window as parent, so their geometries compare in the same
            // coordinates. The first group in template order that wholly contains the widget gives
            // the name.
            if (group->geometry().contains(widget->geometry())) {
                widget->setAccessibleName(group->title());
                break;
            }
        }
    }
    // Group boxes are only frames: they sit below the controls they frame
    // (the Update button lies inside the progress group), so that clicks
    // reach those controls.
    for (QGroupBox* group : groups) group->lower();
}

QWidget* DialogLayout::Control(int id) const {
    // The index is valid for the description because m_widgets was filled one widget per control.
    // The first control with the id wins.
    for (std::size_t i = 0; i < m_widgets.size(); ++i) {
        if (m_dialog.controls[i].id == id) return m_widgets[i];
    }
    return nullptr;
}

}  // namespace qv
