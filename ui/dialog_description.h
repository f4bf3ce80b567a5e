// The window's one description, as constant data: the main dialog's and the
// About box's templates (ids, rectangles in dialog units, styles, texts) and
// the window's texts. The build makes it of ui/dialog_description.json, as
// it makes the resource script's templates of the same file; the Qt window
// is laid out from it, the dialog core takes its texts from it, and the
// tests hold both windows to it. Plain C++: no window needed.
#pragma once

#include <cstdint>
#include <span>

#include "ui/resource.h"

namespace qv::dlg {

// The window classes of the templates' controls.
enum class ControlClass {
    kButton,    // "Button": a push button or a group box
    kStatic,    // "Static": a text or an icon
    kEdit,      // "Edit"
    kProgress,  // "msctls_progress32"
};

// The styles the templates use, each named after the resource script's own
// (WS_TABSTOP is kWsTabstop) and each a bit of its own, the ones the script
// spells as zero (BS_PUSHBUTTON, SS_LEFT, ES_LEFT) included, so that a face
// can ask for any of them.
enum Style : std::uint32_t {
    kWsPopup = 1u << 0,
    kWsVisible = 1u << 1,
    kWsCaption = 1u << 2,
    kWsSysmenu = 1u << 3,
    kWsTabstop = 1u << 4,
    kWsDisabled = 1u << 5,
    kWsGroup = 1u << 6,
    kWsBorder = 1u << 7,
    kDsSetfont = 1u << 8,
    kDsModalframe = 1u << 9,
    kBsPushbutton = 1u << 10,
    kBsDefpushbutton = 1u << 11,
    kBsGroupbox = 1u << 12,
    kSsLeft = 1u << 13,
    kSsIcon = 1u << 14,
    kEsLeft = 1u << 15,
    kEsCenter = 1u << 16,
    kEsReadonly = 1u << 17,
    kEsAutohscroll = 1u << 18,
    kPbsSmooth = 1u << 19,
    kWsExAppwindow = 1u << 20,  // an extended style
};
inline constexpr Style kAllStyles[] = {
    kWsPopup,       kWsVisible, kWsCaption,     kWsSysmenu,    kWsTabstop,    kWsDisabled,
    kWsGroup,       kWsBorder,  kDsSetfont,     kDsModalframe, kBsPushbutton, kBsDefpushbutton,
    kBsGroupbox,    kSsLeft,    kSsIcon,        kEsLeft,       kEsCenter,     kEsReadonly,
    kEsAutohscroll, kPbsSmooth, kWsExAppwindow,
};

constexpr bool Has(std::uint32_t styles, Style style) {
    return (styles & style) != 0;
}

// x, y, width, height in dialog units.
struct RectDlu {
    int x = 0;
    int y = 0;
    int cx = 0;
    int cy = 0;
};

struct ControlDescription {
    ControlClass controlClass;
    int id;              // -1: none
    const char* idName;  // ui/resource.h's name of the id, or null
    const char* text;
    int icon;  // an icon control's icon, else 0
    RectDlu rect;
    std::uint32_t style;
};

struct DialogDescription {
    int id;
    const char* caption;
    int fontPt;
    const char* fontFace;
    RectDlu rect;
    std::uint32_t style;
    std::uint32_t exStyle;
    std::span<const ControlDescription> controls;
};

}  // namespace qv::dlg

// The data: kUpdateDialog (template 102), kAboutDialog (template 100),
// kAboutMenuText (string 101), kTestImageLine, kDeviceWorkReason.
#include "ui/dialog_description_data.h"

namespace qv::dlg {

// The control with this id, or null.
constexpr const ControlDescription* FindControl(const DialogDescription& dialog, int id) {
    for (const ControlDescription& control : dialog.controls) {
        if (control.id == id) return &control;
    }
    return nullptr;
}

}  // namespace qv::dlg
