// quorvel-update-demo.exe as its user meets it, read from this process as
// another program reads its windows.
#include <gtest/gtest.h>

#include "tests/windows/window_rig.h"

#include <cstring>
#include <string>

#include "app/win32/sim_control_resource.h"

#ifndef QV_DEMO_PROGRAM
#error "the build names the demo program"
#endif

namespace qv::test {
namespace {

// The buffer is zeroed, so a send that fails, or times out after 2 s on a hung target, yields ""
// instead of blocking the test.
std::string TextOf(HWND window, int id) {
    char text[128] = {};
    // WM_GETTEXT is marshalled between processes.
    SendMessageTimeoutA(GetDlgItem(window, id), WM_GETTEXT, sizeof text,
                        reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, nullptr);
    return text;
}

// GetGUIThreadInfo reads the focus of the window's owning thread even in another process. It
// returns null if the call fails.
HWND FocusOf(HWND window) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ? info.hwndFocus
                                                                             : nullptr;
}

// A key down and its key up go to whatever window is in the foreground, so callers bring the
// window to the front first.
void PressKey(WORD key) {
    INPUT input[2] = {};
    input[0].type = input[1].type = INPUT_KEYBOARD;
    input[0].ki.wVk = input[1].ki.wVk = key;
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, input, sizeof input[0]);
}

// The steering window takes Tab from the keyboard, though the main window's
// modal loop runs its thread, and its fault list opens whole: every entry
// below the other, each as wide as its text.
void ExpectKeyboardAndWholeFaultList(HWND control) {
    SetForegroundWindow(control);
    // SetForegroundWindow may be refused, so the wait decides.
    ASSERT_TRUE(WindowRig::WaitFor([&] { return GetForegroundWindow() == control; }));
    // Activated, the dialog puts the focus back on one of its controls.
    HWND first = nullptr;
    ASSERT_TRUE(WindowRig::WaitFor([&] {
        first = FocusOf(control);
        return first != nullptr && IsChild(control, first);
    })) << "the steering window took no focus";
    // The focus must move to a different child of the steering window than the one it had before
    // Tab.
    PressKey(VK_TAB);
    EXPECT_TRUE(WindowRig::WaitFor([&] {
        const HWND now = FocusOf(control);
        return now != first && IsChild(control, now);
    })) << "Tab did not move the focus";

    const HWND faults = GetDlgItem(control, IDC_SIM_FAULT);
    // The count and the item height are read before the list opens. The open list must be at least
    // count × height tall: for example, 6 entries of 13 px need 78 px.
    const auto count = static_cast<int>(SendMessageW(faults, CB_GETCOUNT, 0, 0));
    const auto itemHeight = static_cast<int>(SendMessageW(faults, CB_GETITEMHEIGHT, 0, 0));
    SendMessageW(faults, CB_SHOWDROPDOWN, TRUE, 0);
    HWND list = nullptr;
    EXPECT_TRUE(WindowRig::WaitFor([&] {
        // The first top-level window of this class is taken as the combo box's drop-down list.
        list = FindWindowA("ComboLBox", nullptr);
        return list != nullptr && IsWindowVisible(list);
    })) << "the fault list did not open";
    if (list != nullptr) {
        WindowRig::SaveScreenshot(control, QV_SCREENSHOT_DIR "/win32-demo-steering.bmp");
        RECT client;
        GetClientRect(list, &client);
        EXPECT_GE(client.bottom, count * itemHeight) << "entries are hidden";
        EXPECT_EQ(GetWindowLongW(list, GWL_STYLE) & WS_VSCROLL, 0) << "the list scrolls";
        // Each name as the list draws it, in the dialog's font.
        const HDC dc = GetDC(list);
        // A negative height asks for the character height. At 96 dpi, MulDiv(8, 96, 72) gives 11
        // px (10.67 rounded).
        const HFONT font = CreateFontA(-MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0,
                                       FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                                       "MS Sans Serif");
        const HGDIOBJ old = SelectObject(dc, font);
        for (int i = 0; i < count; ++i) {
            char name[128] = {};
            // An entry too long for the buffer is skipped rather than read cut short.
            if (SendMessageW(faults, CB_GETLBTEXTLEN, i, 0) >= static_cast<LRESULT>(sizeof name)) {
                continue;
            }
            SendMessageTimeoutA(faults, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(name),
                                SMTO_ABORTIFHUNG, 2000, nullptr);
            EXPECT_NE(name[0], '\0') << "entry " << i << " unread";
            SIZE extent{};
            GetTextExtentPoint32A(dc, name, static_cast<int>(std::strlen(name)), &extent);
            EXPECT_GT(client.right, extent.cx) << name << " is cut short";
        }
        // The old font is selected back before the new one is deleted.
        SelectObject(dc, old);
        DeleteObject(font);
        ReleaseDC(list, dc);
    }
    // Closes the list even when the checks above failed.
    SendMessageW(faults, CB_SHOWDROPDOWN, FALSE, 0);
}

TEST(Win32Demo, ShowsTheSimulatedUnitASecondAfterStartBesideItsSteeringWindow) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string command = "\"" QV_DEMO_PROGRAM "\"";
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    HWND main = nullptr;
    HWND control = nullptr;
    EXPECT_TRUE(WindowRig::WaitFor([&] {
        // Both windows are found by dialog class and caption. Only the steering window must
        // already be visible.
        main = FindWindowA("#32770", "Quorvel Update");
        control = FindWindowA("#32770", "Simulated unit");
        return main != nullptr && control != nullptr && IsWindowVisible(control);
    })) << "the demo's windows never showed";
    if (main != nullptr) {
        // The version text appearing is the sign that the unit was found. The name and the carried
        // version are then checked once.
        EXPECT_TRUE(WindowRig::WaitFor([&] { return TextOf(main, IDC_DEVICE_VERSION_EDIT) == "V1.10"; }))
            << "the simulated unit was never shown";
        EXPECT_EQ(TextOf(main, IDC_DEVICE_EDIT), "Quorvel Update");
        EXPECT_EQ(TextOf(main, IDC_FILE_VERSION_EDIT), "V1.15");
        // Placed at the plug-in, which showed the unit.
        RECT mainFrame, controlFrame, workArea;
        GetWindowRect(main, &mainFrame);
        GetWindowRect(control, &controlFrame);
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea, 0);
        // "Beside" means no horizontal overlap. Vertical placement is not checked.
        EXPECT_TRUE(controlFrame.left >= mainFrame.right || controlFrame.right <= mainFrame.left)
            << "the steering window is not beside the main window";
        EXPECT_TRUE(controlFrame.left >= workArea.left && controlFrame.top >= workArea.top &&
                    controlFrame.right <= workArea.right && controlFrame.bottom <= workArea.bottom)
            << "the steering window is not whole on the screen";
        ExpectKeyboardAndWholeFaultList(control);
        PostMessageW(main, WM_CLOSE, 0, 0);
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0) << "the demo never ended";
    // Only takes effect if the demo did not end within the 10 s wait. Afterwards the handles are
    // closed.
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace
}  // namespace qv::test
