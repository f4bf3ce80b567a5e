// The Win32 window under wine on an X server, driven from the test's thread
// as another program would: its controls' texts, states and messages, its
// system menu, its boxes by their captions.
#include <gtest/gtest.h>

#include "tests/windows/window_rig.h"
// After windows.h, which the rig brings.
#include <commctrl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "device/hid_report.h"
#include "sim/simulated_unit.h"
#include "tests/support/looks_real_bus.h"
#include "update/firmware_release.h"
#include "update/release_guard.h"

#ifndef QV_SCREENSHOT_DIR
#error "the build names the folder the screenshots are kept in"
#endif

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kUnitType = 0x002C;
constexpr const char* kOkText = "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115";
constexpr const char* kGuardText = "Device version is higher than File version\nCan't be Updated!";

std::shared_ptr<sim::SimulatedUnit> Unit(std::uint16_t version = 0x0110) {
    auto unit = std::make_shared<sim::SimulatedUnit>(kUnitType, version);
    unit->SetVersionAfterUpdate(0x0115);
    return unit;
}

std::size_t Erases(const sim::SimulatedUnit& unit) {
    std::size_t erases = 0;
    for (const sim::TraceEntry& e : unit.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::kWrite && CommandCodeOf(e.report) == CMD_ERASE_PAGE) {
            ++erases;
        }
    }
    return erases;
}

// The styles an extended dialog template in this program gives its window.
struct TemplateStyles {
    DWORD exStyle = 0;
    DWORD style = 0;
};
TemplateStyles TemplateStylesOf(int id) {
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));
    const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    TemplateStyles styles;
    // dlgVer, signature (0xFFFF: extended), helpID, exStyle, style.
    if (data == nullptr || *reinterpret_cast<const WORD*>(data + 2) != 0xFFFF) return styles;
    std::memcpy(&styles.exStyle, data + 8, sizeof styles.exStyle);
    std::memcpy(&styles.style, data + 12, sizeof styles.style);
    return styles;
}

HWND FocusOf(DWORD thread) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

TEST(Win32Window, FirstPictureThenTheUnitFound) {
    auto unit = Unit();
    unit->Unplug();
    WindowRig rig(unit);
    const HWND window = rig.Window();
    ASSERT_NE(window, nullptr);

    char caption[64] = {};
    GetWindowTextA(window, caption, sizeof caption);
    EXPECT_STREQ(caption, "Quorvel Update");
    const TemplateStyles styles = TemplateStylesOf(IDD_UPDATE_DIALOG);
    EXPECT_EQ(styles.style, 0x90C800C0u);
    EXPECT_EQ(styles.exStyle, static_cast<DWORD>(WS_EX_APPWINDOW));
    // The dialog manager adds the 3D look and the system its sibling clipping.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)) &
                  ~static_cast<DWORD>(WS_CLIPSIBLINGS | DS_3DLOOK),
              0x90C800C0u);
    EXPECT_EQ(TemplateStylesOf(IDD_ABOUT_DIALOG).style, 0x80C80040u);
    EXPECT_EQ(rig.Text(IDC_FILE_VERSION_EDIT), "V1.15");
    EXPECT_EQ(rig.Text(IDC_DEVICE_EDIT), "");
    EXPECT_EQ(rig.Text(IDC_DEVICE_VERSION_EDIT), "");
    EXPECT_FALSE(rig.Enabled(IDC_UPDATE_BUTTON));
    EXPECT_EQ(rig.ProgressPos(), 0);
    EXPECT_EQ(FocusOf(rig.UiThreadId()), rig.Item(IDC_DEVICE_VERSION_EDIT));

    // The system menu ends with a separator and the About entry.
    const HMENU menu = GetSystemMenu(window, FALSE);
    const int count = GetMenuItemCount(menu);
    ASSERT_GE(count, 2);
    EXPECT_EQ(GetMenuItemID(menu, count - 1), static_cast<UINT>(IDM_ABOUT_COMMAND));
    char entry[32] = {};
    GetMenuStringA(menu, count - 1, entry, sizeof entry, MF_BYPOSITION);
    EXPECT_STREQ(entry, "&About.");
    MENUITEMINFOA separator{};
    separator.cbSize = sizeof separator;
    separator.fMask = MIIM_FTYPE;
    GetMenuItemInfoA(menu, count - 2, TRUE, &separator);
    EXPECT_NE(separator.fType & MFT_SEPARATOR, 0u);

    EXPECT_TRUE(WindowRig::SaveScreenshot(window, QV_SCREENSHOT_DIR "/win32-window.bmp"));

    unit->Plug();
    ASSERT_TRUE(rig.WaitForAttached()) << "the plugged unit was never shown";
    EXPECT_EQ(rig.Text(IDC_DEVICE_EDIT), "Quorvel Update");
    EXPECT_EQ(rig.Text(IDC_DEVICE_VERSION_EDIT), "V1.10");
}

TEST(Win32Window, UpdateEndsInTheOkBoxOverAFullBarAndASecondPressIsIgnored) {
    auto unit = Unit();
    WindowRig rig(unit);
    ASSERT_TRUE(rig.WaitForAttached());
    rig.PressUpdate();
    const HWND box = rig.WaitForBox("OK");
    ASSERT_NE(box, nullptr) << "no OK box";
    EXPECT_EQ(WindowRig::BoxText(box), kOkText);
    EXPECT_EQ(rig.ProgressPos(), 92);
    EXPECT_EQ(rig.Text(IDC_DEVICE_VERSION_EDIT), "V1.15");
    EXPECT_EQ(GetWindow(box, GW_OWNER), rig.Window());
    WindowRig::SaveScreenshot(box, QV_SCREENSHOT_DIR "/win32-ok-box.bmp");

    // Pressed again while the box is open: nothing reaches the unit.
    const std::size_t writes = unit->WriteCount();
    const std::size_t erases = Erases(*unit);
    SendMessageW(rig.Item(IDC_UPDATE_BUTTON), BM_CLICK, 0, 0);
    EXPECT_EQ(unit->WriteCount(), writes);
    WindowRig::Dismiss(box);
    EXPECT_TRUE(WindowRig::WaitFor([&] { return IsWindow(box) == FALSE; }));
    // Once the UI thread is back in its loop the update's handler has
    // returned: a second update would have erased by then, or shown a box.
    ASSERT_TRUE(rig.WaitForUiThread());
    EXPECT_EQ(Erases(*unit), erases) << "a second update ran";
    EXPECT_EQ(rig.WaitForBox("OK", 0ms), nullptr) << "a second update ran";
}

// Either Shift key lets the update go onto a unit that runs a newer release;
// without one the guard refuses it before anything is erased.
TEST(Win32Window, TheGuardRefusesANewerUnitUnlessAShiftKeyIsHeld) {
    for (const BYTE shift : {BYTE{VK_LSHIFT}, BYTE{VK_RSHIFT}}) {
        SCOPED_TRACE(shift == VK_LSHIFT ? "left Shift" : "right Shift");
        auto unit = Unit(0x0116);
        WindowRig rig(unit);
        ASSERT_TRUE(rig.WaitForAttached());
        rig.PressUpdate();
        HWND box = rig.WaitForBox("Error");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(WindowRig::BoxText(box), kGuardText);
        EXPECT_EQ(Erases(*unit), 0u) << "the refused update erased";
        EXPECT_EQ(unit->Version(), 0x0116);
        const std::size_t written = unit->WriteCount();
        WindowRig::Dismiss(box);
        ASSERT_TRUE(WindowRig::WaitFor([&] { return IsWindow(box) == FALSE; }));

        // The key held on the window's input: the keyboard state the UI
        // thread reads is the one this thread sets.
        ASSERT_TRUE(AttachThreadInput(GetCurrentThreadId(), rig.UiThreadId(), TRUE));
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        keys[VK_SHIFT] = keys[shift] = 0x80;
        SetKeyboardState(keys);
        rig.PressUpdate();
        box = rig.WaitForBox("OK");
        keys[VK_SHIFT] = keys[shift] = 0;
        SetKeyboardState(keys);
        AttachThreadInput(GetCurrentThreadId(), rig.UiThreadId(), FALSE);
        ASSERT_NE(box, nullptr) << "Shift did not let the update go";
        EXPECT_GT(unit->WriteCount(), written);
        EXPECT_EQ(WindowRig::BoxText(box), kOkText);
        WindowRig::Dismiss(box);
    }
}

TEST(Win32Window, AUnitVanishingMidUpdateIsAnError) {
    auto unit = Unit();
    WindowRig rig(unit);
    ASSERT_TRUE(rig.WaitForAttached());
    sim::FaultPlan plan;
    plan.vanishAtWrite = 200;  // well into the main pages, whatever probe came first
    unit->SetFaultPlan(plan);
    rig.PressUpdate();
    const HWND box = rig.WaitForBox("Error");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(WindowRig::BoxText(box), "Device Rom Update error!");
    WindowRig::Dismiss(box);
    // Gone from the bus: the monitor clears the fields.
    EXPECT_TRUE(WindowRig::WaitFor([&] { return rig.Text(IDC_DEVICE_EDIT).empty(); }));
    EXPECT_FALSE(rig.Enabled(IDC_UPDATE_BUTTON));
}

// A bus that does not say it is simulated may be real hardware: the test
// image this build carries is refused there and nothing is written.
TEST(Win32Window, TheTestImageIsRefusedOnABusThatMayBeRealHardware) {
    if (!kReleaseIsTestImage) GTEST_SKIP() << "this build carries a real release";
    // Whoever runs the tests may allow the test image (wine passes the
    // environment on); this case is about a build that does not.
    ASSERT_EQ(_putenv_s(kAllowTestReleaseVariable, ""), 0);
    auto unit = Unit();
    WindowRig rig(std::make_shared<LooksRealBus>(sim::SimBus::WithUnit(unit)), kAnswerTimeout);
    ASSERT_TRUE(rig.WaitForAttached());
    const std::size_t writes = unit->WriteCount();
    rig.PressUpdate();
    const HWND box = rig.WaitForBox("Error");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(WindowRig::BoxText(box), kTestImageRefusedText);
    EXPECT_EQ(Erases(*unit), 0u) << "an erase reached a unit that may be real";
    EXPECT_LE(unit->WriteCount() - writes, 2u);
    WindowRig::Dismiss(box);
}

TEST(Win32Window, AboutFromTheSystemMenuOpensOverTheWindow) {
    WindowRig rig(Unit());
    PostMessageW(rig.Window(), WM_SYSCOMMAND, IDM_ABOUT_COMMAND, 0);
    const HWND about = rig.WaitForBox("About");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(GetWindow(about, GW_OWNER), rig.Window());
    EXPECT_FALSE(IsWindowEnabled(rig.Window())) << "the owner takes input while About shows";
    char text[128] = {};
    GetWindowTextA(FindWindowExA(about, nullptr, "Static", nullptr), text, sizeof text);
    EXPECT_EQ(std::string(text).rfind("Quorvel Updater", 0), 0u) << text;
    RECT box, owner;
    GetWindowRect(about, &box);
    GetWindowRect(rig.Window(), &owner);
    EXPECT_NEAR((box.left + box.right) / 2, (owner.left + owner.right) / 2, 2);
    WindowRig::Dismiss(about);
    EXPECT_TRUE(WindowRig::WaitFor([&] { return IsWindowEnabled(rig.Window()) != FALSE; }));
}

// Closing waits for the monitor at most its stop bound, plus one step of the
// UI thread; a hung unit's read is cut short, not waited out. The margin is
// for a loaded machine; the read's own bound is ten seconds.
TEST(Win32Window, ClosesPromptlyWhileSearchingAttachedOrOnAHungUnit) {
    constexpr auto kBound = 150ms + 100ms + 750ms;
    struct Case {
        const char* what;
        bool plugged;
        bool hung;
    };
    for (const Case& c : {Case{"searching", false, false}, Case{"attached", true, false},
                          Case{"on a hung unit", true, true}}) {
        auto unit = Unit();
        if (!c.plugged) unit->Unplug();
        if (c.hung) {
            sim::FaultPlan plan;
            plan.neverAnswer = true;
            unit->SetFaultPlan(plan);
        }
        WindowRig rig(unit, 10s);
        if (c.plugged && !c.hung) {
            ASSERT_TRUE(rig.WaitForAttached()) << c.what;
        }
        if (c.hung) {
            // Identification is waiting for an answer that never comes.
            ASSERT_TRUE(WindowRig::WaitFor([&] { return unit->WriteCount() > 0; })) << c.what;
        }
        // The window is hidden first; the dialog ends once the monitor has
        // stopped.
        const HWND window = rig.Window();
        const auto began = std::chrono::steady_clock::now();
        PostMessageW(window, WM_CLOSE, 0, 0);
        ASSERT_TRUE(rig.WaitForEnd()) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - began, kBound) << c.what;
        EXPECT_FALSE(IsWindowVisible(window)) << c.what;
        EXPECT_FALSE(rig.Dialog().MonitorRunning()) << c.what;
    }
}

}  // namespace
}  // namespace qv::test
