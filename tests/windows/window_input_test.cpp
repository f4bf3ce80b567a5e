// The Win32 window driven by the keyboard alone, with real input: SendInput
// puts key strokes into the system's input stream, and the window takes them
// as it would a user's, from its input queue, whenever its thread gets to
// them.
#include <gtest/gtest.h>

#include "tests/windows/window_rig.h"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// How long a box is watched for input that should not reach it: what queued
// up closed it within tens of milliseconds.
constexpr DWORD kBoxWatchMs = 600;

std::shared_ptr<sim::SimulatedUnit> Unit() {
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    return unit;
}

// Presses the keys in order and lets them go in the reverse order: {VK_MENU,
// VK_F4} is Alt+F4.
void Stroke(std::initializer_list<WORD> keys) {
    std::vector<INPUT> inputs;
    for (const WORD key : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        inputs.push_back(input);
    }
    for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = *key;
        input.ki.dwFlags = KEYEVENTF_KEYUP;
        inputs.push_back(input);
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

HWND FocusOf(DWORD thread) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

// The window in front, as the user's click would leave it: the keyboard's
// input goes to its thread.
bool InFront(const WindowRig& rig) {
    SetForegroundWindow(rig.Window());
    return WindowRig::WaitFor([&] { return GetForegroundWindow() == rig.Window(); });
}

// Where the keyboard's input goes now, for a failure's message.
std::string Foreground() {
    char title[64] = {};
    GetWindowTextA(GetForegroundWindow(), title, sizeof title);
    return std::string("the foreground window is \"") + title + "\"";
}

// A window on a unit behind a steered bus, with the unit shown.
struct SteeredWindow {
    std::shared_ptr<sim::SimulatedUnit> unit = Unit();
    std::shared_ptr<sim::SimBus> simBus = sim::SimBus::WithUnit(unit);
    std::shared_ptr<SteeredBus> bus = std::make_shared<SteeredBus>(simBus);
    WindowRig rig{bus, kAnswerTimeout, simBus};
};

// The update runs on the window's thread; keys pressed meanwhile wait in its
// queue. The result box takes none of them: it closes only on input given
// once it shows, and the window stays.
TEST(Win32WindowInput, KeysPressedMidUpdateLeaveTheResultBoxUp) {
    struct Case {
        const char* what;
        std::initializer_list<WORD> keys;
    };
    const Case cases[] = {
        {"Alt+F4", {VK_MENU, VK_F4}},
        {"Esc", {VK_ESCAPE}},
        {"Space", {VK_SPACE}},
        {"Enter", {VK_RETURN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteeredWindow w;
        // Let go of by the test whatever happens, so the window can close.
        const std::unique_ptr<SteeredBus, void (*)(SteeredBus*)> letGoAtEnd(
            w.bus.get(), [](SteeredBus* held) { held->LetGo(); });
        ASSERT_TRUE(w.rig.WaitForAttached());
        ASSERT_TRUE(InFront(w.rig));
        w.bus->HoldErase(10);
        w.rig.PressUpdate();
        ASSERT_TRUE(WindowRig::WaitFor([&] { return w.bus->Holding(); }));
        Stroke(c.keys);
        Stroke(c.keys);
        w.bus->LetGo();
        const HWND box = w.rig.WaitForBox("OK");
        ASSERT_NE(box, nullptr) << "no OK box, or one that closed at once; " << Foreground();
        Sleep(kBoxWatchMs);
        EXPECT_TRUE(IsWindow(box) && IsWindowVisible(box)) << "closed by keys pressed before it";
        EXPECT_FALSE(w.rig.Ended());
        // What is pressed once it shows does close it.
        if (IsWindow(box)) {
            Stroke({VK_RETURN});
            EXPECT_TRUE(WindowRig::WaitFor([&] { return IsWindow(box) == FALSE; }))
                << "Enter on the box did not close it; " << Foreground();
        }
        EXPECT_FALSE(w.rig.Ended()) << "the window went with the box";
    }
}

// Whenever the Update button is disabled while it has the focus, the focus
// moves on to the next control first: Tab, Esc and Enter keep working
// without a click.
TEST(Win32WindowInput, TheKeyboardKeepsWorkingWhenUpdateIsDisabledUnderIt) {
    enum class Way { kErrorDismissedWithEnter, kUnitPulled, kUpdateFindsNothing };
    struct Case {
        const char* what;
        Way way;
    };
    const Case cases[] = {
        {"the unit vanishing mid-update, its error dismissed with Enter",
         Way::kErrorDismissedWithEnter},
        {"the unit pulled", Way::kUnitPulled},
        {"Update finding nothing", Way::kUpdateFindsNothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteeredWindow w;
        WindowRig& rig = w.rig;
        ASSERT_TRUE(rig.WaitForAttached());
        ASSERT_TRUE(InFront(rig));
        const HWND update = rig.Item(IDC_UPDATE_BUTTON);
        // From the Device Version field, where the window starts, back to
        // Update.
        Stroke({VK_SHIFT, VK_TAB});
        ASSERT_TRUE(WindowRig::WaitFor([&] { return FocusOf(rig.UiThreadId()) == update; }));

        switch (c.way) {
            case Way::kErrorDismissedWithEnter: {
                sim::FaultPlan plan;
                plan.vanishAtWrite = 200;
                w.unit->SetFaultPlan(plan);
                Stroke({VK_SPACE});
                const HWND box = rig.WaitForBox("Error");
                ASSERT_NE(box, nullptr);
                ASSERT_EQ(WindowRig::BoxText(box), "Device Rom Update error!");
                Stroke({VK_RETURN});
                ASSERT_TRUE(WindowRig::WaitFor([&] { return IsWindow(box) == FALSE; }));
                break;
            }
            case Way::kUnitPulled:
                w.unit->Unplug();
                break;
            case Way::kUpdateFindsNothing:
                w.bus->HideUnits(true);
                Stroke({VK_SPACE});
                break;
        }
        ASSERT_TRUE(WindowRig::WaitFor([&] { return !rig.Enabled(IDC_UPDATE_BUTTON); }));
        ASSERT_TRUE(WindowRig::WaitFor([&] { return FocusOf(rig.UiThreadId()) != nullptr; }))
            << "no control has the focus";
        const HWND focus = FocusOf(rig.UiThreadId());
        EXPECT_NE(focus, update);
        EXPECT_TRUE(IsWindowEnabled(focus));
        Stroke({VK_TAB});
        EXPECT_TRUE(WindowRig::WaitFor([&] {
            const HWND now = FocusOf(rig.UiThreadId());
            return now != nullptr && now != focus;
        })) << "Tab did not move the focus";
        Stroke({VK_ESCAPE});
        EXPECT_TRUE(rig.WaitForEnd()) << "Esc did not end the dialog";
    }
}

}  // namespace
}  // namespace qv::test
