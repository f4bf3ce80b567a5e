// quorvel-update-demo.exe as its user meets it, read from this process as
// another program reads its windows.
#include <gtest/gtest.h>

#include "tests/windows/window_rig.h"

#include <string>

#ifndef QV_DEMO_PROGRAM
#error "the build names the demo program"
#endif

namespace qv::test {
namespace {

std::string TextOf(HWND window, int id) {
    char text[128] = {};
    // WM_GETTEXT is marshalled between processes.
    SendMessageTimeoutA(GetDlgItem(window, id), WM_GETTEXT, sizeof text,
                        reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, nullptr);
    return text;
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
        main = FindWindowA("#32770", "Quorvel Update");
        control = FindWindowA("#32770", "Simulated unit");
        return main != nullptr && control != nullptr && IsWindowVisible(control);
    })) << "the demo's windows never showed";
    if (main != nullptr) {
        EXPECT_TRUE(WindowRig::WaitFor([&] { return TextOf(main, IDC_DEVICE_VERSION_EDIT) == "V1.10"; }))
            << "the simulated unit was never shown";
        EXPECT_EQ(TextOf(main, IDC_DEVICE_EDIT), "Quorvel Update");
        EXPECT_EQ(TextOf(main, IDC_FILE_VERSION_EDIT), "V1.15");
        RECT mainFrame, controlFrame;
        GetWindowRect(main, &mainFrame);
        GetWindowRect(control, &controlFrame);
        EXPECT_GT(controlFrame.left, mainFrame.right) << "the steering window is not beside";
        PostMessageW(main, WM_CLOSE, 0, 0);
    }
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0) << "the demo never ended";
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace
}  // namespace qv::test
