// A dialog's controls as Qt widgets, made and placed from its description
// (ui/dialog_description.h) as a dialog manager makes them of a template:
// in template order, which is also the tab order, each at its rectangle in
// dialog units, with its text and the state its styles give it.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "ui/dialog_description.h"
#include "ui/dialog_units.h"

namespace qv {

class DialogLayout {
public:
    // Makes one control's widget on `parent`, or null to have the standard
    // one made (a face makes its own for a control it draws itself).
    using ControlMaker = std::function<QWidget*(const dlg::ControlDescription&, QWidget* parent)>;

    // Lays `dialog` out on `window`: its caption, its fixed size and its
    // controls. A static text labels the control after it (a screen reader
    // names that control after it); a control without a label is named after
    // the group box it lies in.
    DialogLayout(const dlg::DialogDescription& dialog, QWidget* window,
                 const ControlMaker& maker = nullptr);

    DialogBaseUnits Units() const { return m_units; }
    // The widget of the control with this id, or null.
    QWidget* Control(int id) const;
    template <typename Widget>
    Widget* Control(int id) const {
        return qobject_cast<Widget*>(Control(id));
    }
    // Every control's widget, in template order.
    const std::vector<QWidget*>& Widgets() const { return m_widgets; }

    // The standard widget of a control.
    static QWidget* MakeControl(const dlg::ControlDescription& control, QWidget* parent);

private:
    const dlg::DialogDescription& m_dialog;
    DialogBaseUnits m_units;
    std::vector<QWidget*> m_widgets;
};

}  // namespace qv
