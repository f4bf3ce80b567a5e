// The Win32 window against the one description both windows are made of:
// the templates the program carries (read back from its resources, style by
// style), and the windows the dialog manager makes of them (each control's
// class, id, place and text).
#include <gtest/gtest.h>

#include "tests/windows/window_rig.h"
// After windows.h, which the rig brings.
#include <commctrl.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/simulated_unit.h"
#include "ui/dialog_description.h"
#include "update/firmware_release.h"

namespace qv::test {
namespace {

// Each style of the description, as Windows spells it.
struct StyleValue {
    dlg::Style style;
    DWORD value;
};
constexpr StyleValue kStyleValues[] = {
    {dlg::kWsPopup, WS_POPUP},
    {dlg::kWsVisible, WS_VISIBLE},
    {dlg::kWsCaption, WS_CAPTION},
    {dlg::kWsSysmenu, WS_SYSMENU},
    {dlg::kWsTabstop, WS_TABSTOP},
    {dlg::kWsDisabled, WS_DISABLED},
    {dlg::kWsGroup, WS_GROUP},
    {dlg::kWsBorder, WS_BORDER},
    {dlg::kDsSetfont, DS_SETFONT},
    {dlg::kDsModalframe, DS_MODALFRAME},
    {dlg::kBsPushbutton, BS_PUSHBUTTON},
    {dlg::kBsDefpushbutton, BS_DEFPUSHBUTTON},
    {dlg::kBsGroupbox, BS_GROUPBOX},
    {dlg::kSsLeft, SS_LEFT},
    {dlg::kSsIcon, SS_ICON},
    {dlg::kEsLeft, ES_LEFT},
    {dlg::kEsCenter, ES_CENTER},
    {dlg::kEsReadonly, ES_READONLY},
    {dlg::kEsAutohscroll, ES_AUTOHSCROLL},
    {dlg::kPbsSmooth, PBS_SMOOTH},
    {dlg::kWsExAppwindow, WS_EX_APPWINDOW},
};

DWORD WindowsStyle(std::uint32_t styles) {
    DWORD value = 0;
    for (const StyleValue& s : kStyleValues) {
        if (dlg::Has(styles, s.style)) value |= s.value;
    }
    return value;
}

const char* ClassName(dlg::ControlClass controlClass) {
    switch (controlClass) {
        case dlg::ControlClass::kButton:
            return "Button";
        case dlg::ControlClass::kStatic:
            return "Static";
        case dlg::ControlClass::kEdit:
            return "Edit";
        case dlg::ControlClass::kProgress:
            return PROGRESS_CLASSA;
    }
    return "";
}

// An extended dialog template as the resource compiler wrote it.
class TemplateReader {
public:
    explicit TemplateReader(int id) {
        const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));
        if (found == nullptr) return;
        m_at = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
        m_end = m_at + SizeofResource(nullptr, found);
    }
    bool Ok() const { return m_at != nullptr && m_at <= m_end; }

    template <typename T>
    T Take() {
        T value{};
        if (m_at + sizeof value > m_end) {
            m_at = m_end + 1;
            return value;
        }
        std::memcpy(&value, m_at, sizeof value);
        m_at += sizeof value;
        return value;
    }
    // A string, or an ordinal ("#n").
    std::string TakeName() {
        if (Peek() == 0xFFFF) {
            Take<WORD>();
            return "#" + std::to_string(Take<WORD>());
        }
        std::string text;
        for (WORD c = Take<WORD>(); c != 0 && Ok(); c = Take<WORD>()) {
            text += static_cast<char>(c);  // the templates' texts are ASCII
        }
        return text;
    }
    void AlignTo4(const BYTE* start) {
        while ((m_at - start) % 4 != 0) ++m_at;
    }
    const BYTE* Position() const { return m_at; }

private:
    WORD Peek() const {
        WORD value = 0;
        if (m_at + sizeof value <= m_end) std::memcpy(&value, m_at, sizeof value);
        return value;
    }

    const BYTE* m_at = nullptr;
    const BYTE* m_end = nullptr;
};

// The predefined classes a template may name by ordinal.
std::string ClassOf(const std::string& name) {
    if (name == "#128") return "Button";
    if (name == "#129") return "Edit";
    if (name == "#130") return "Static";
    return name;
}

void ExpectTemplate(const dlg::DialogDescription& dialog) {
    SCOPED_TRACE(dialog.caption);
    TemplateReader t(dialog.id);
    ASSERT_TRUE(t.Ok()) << "no template " << dialog.id;
    const BYTE* start = t.Position();
    EXPECT_EQ(t.Take<WORD>(), 1);       // dlgVer
    EXPECT_EQ(t.Take<WORD>(), 0xFFFF);  // signature: an extended template
    t.Take<DWORD>();                    // helpID
    EXPECT_EQ(t.Take<DWORD>(), WindowsStyle(dialog.exStyle));
    EXPECT_EQ(t.Take<DWORD>(), WindowsStyle(dialog.style));
    const WORD items = t.Take<WORD>();
    ASSERT_EQ(items, dialog.controls.size());
    EXPECT_EQ(t.Take<short>(), dialog.rect.x);
    EXPECT_EQ(t.Take<short>(), dialog.rect.y);
    EXPECT_EQ(t.Take<short>(), dialog.rect.cx);
    EXPECT_EQ(t.Take<short>(), dialog.rect.cy);
    EXPECT_EQ(t.TakeName(), "");  // no menu
    EXPECT_EQ(t.TakeName(), "");  // the dialog manager's own class
    EXPECT_EQ(t.TakeName(), dialog.caption);
    EXPECT_EQ(t.Take<WORD>(), dialog.fontPt);
    t.Take<WORD>();  // weight
    t.Take<BYTE>();  // italic
    t.Take<BYTE>();  // character set
    EXPECT_EQ(t.TakeName(), dialog.fontFace);

    for (const dlg::ControlDescription& control : dialog.controls) {
        SCOPED_TRACE(control.text);
        t.AlignTo4(start);
        t.Take<DWORD>();                 // helpID
        EXPECT_EQ(t.Take<DWORD>(), 0u);  // exStyle
        // A CONTROL statement adds only these two.
        EXPECT_EQ(t.Take<DWORD>(), WindowsStyle(control.style) | WS_CHILD | WS_VISIBLE);
        EXPECT_EQ(t.Take<short>(), control.rect.x);
        EXPECT_EQ(t.Take<short>(), control.rect.y);
        EXPECT_EQ(t.Take<short>(), control.rect.cx);
        EXPECT_EQ(t.Take<short>(), control.rect.cy);
        EXPECT_EQ(static_cast<int>(t.Take<DWORD>()), control.id);
        EXPECT_STRCASEEQ(ClassOf(t.TakeName()).c_str(), ClassName(control.controlClass));
        const std::string text = t.TakeName();
        if (control.icon != 0) {
            EXPECT_EQ(text, "#" + std::to_string(control.icon));
        } else {
            EXPECT_EQ(text, control.text);
        }
        const WORD extra = t.Take<WORD>();  // creation data, none
        EXPECT_EQ(extra, 0);
        for (WORD b = 0; b < extra; ++b) t.Take<BYTE>();
        ASSERT_TRUE(t.Ok()) << "the template ends early";
    }
}

// The controls the dialog manager made of the template, in its order.
std::vector<HWND> ControlsOf(HWND dialog) {
    std::vector<HWND> controls;
    for (HWND c = GetWindow(dialog, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        controls.push_back(c);
    }
    return controls;
}

// `shownText` gives what a control shows where the program has set it.
void ExpectWindow(HWND window, const dlg::DialogDescription& dialog,
                  const std::function<std::string(const dlg::ControlDescription&)>& shownText) {
    SCOPED_TRACE(dialog.caption);
    char caption[64] = {};
    GetWindowTextA(window, caption, sizeof caption);
    EXPECT_STREQ(caption, dialog.caption);
    const std::vector<HWND> controls = ControlsOf(window);
    ASSERT_EQ(controls.size(), dialog.controls.size());
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const dlg::ControlDescription& control = dialog.controls[i];
        SCOPED_TRACE(control.text);
        const HWND c = controls[i];
        char className[64] = {};
        GetClassNameA(c, className, sizeof className);
        EXPECT_STRCASEEQ(className, ClassName(control.controlClass));
        if (control.id != -1) {
            EXPECT_EQ(GetDlgCtrlID(c), control.id);
        }
        // x, y, cx, cy in pixels: the dialog manager converts the corner and
        // the size each on its own.
        RECT mapped{control.rect.x, control.rect.y, control.rect.cx, control.rect.cy};
        MapDialogRect(window, &mapped);
        RECT place;
        GetWindowRect(c, &place);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
        EXPECT_EQ(place.left, mapped.left);
        EXPECT_EQ(place.top, mapped.top);
        if (control.icon == 0) {  // an icon control takes the icon's size
            EXPECT_EQ(place.right - place.left, mapped.right);
            EXPECT_EQ(place.bottom - place.top, mapped.bottom);
            char text[256] = {};
            GetWindowTextA(c, text, sizeof text);
            EXPECT_EQ(text, shownText(control));
        }
    }
}

TEST(Win32WindowDescription, TheTemplatesAreTheDescriptions) {
    for (const StyleValue& s : kStyleValues) EXPECT_NE(s.style, 0u);
    for (const dlg::Style style : dlg::kAllStyles) {
        bool known = false;
        for (const StyleValue& s : kStyleValues) known = known || s.style == style;
        EXPECT_TRUE(known) << "no Windows value for style bit " << style;
    }
    ExpectTemplate(dlg::kUpdateDialog);
    ExpectTemplate(dlg::kAboutDialog);

    const HMODULE self = GetModuleHandleW(nullptr);
    char text[64] = {};
    ASSERT_GT(LoadStringA(self, IDS_ABOUT_MENU, text, sizeof text), 0);
    EXPECT_STREQ(text, dlg::kAboutMenuText);
}

TEST(Win32WindowDescription, TheWindowAndItsAboutBoxShowTheDescriptions) {
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
    unit->Unplug();
    WindowRig rig(unit);
    ExpectWindow(rig.Window(), dlg::kUpdateDialog, [](const dlg::ControlDescription& control) {
        // The window's first state: only the carried version is filled in.
        return std::string(control.id == IDC_FILE_VERSION_EDIT ? "V1.15" : control.text);
    });

    PostMessageW(rig.Window(), WM_SYSCOMMAND, IDM_ABOUT_COMMAND, 0);
    const HWND about = rig.WaitForBox(dlg::kAboutDialog.caption);
    ASSERT_NE(about, nullptr);
    ExpectWindow(about, dlg::kAboutDialog, [](const dlg::ControlDescription& control) {
        // A build that carries the test image says so below the text.
        std::string text = control.text;
        if (control.id == IDC_ABOUT_TEXT && kReleaseIsTestImage) text += dlg::kTestImageLine;
        return text;
    });
    WindowRig::Dismiss(about);
    EXPECT_TRUE(WindowRig::WaitFor([&] { return IsWindowEnabled(rig.Window()) != FALSE; }));
}

}  // namespace
}  // namespace qv::test
