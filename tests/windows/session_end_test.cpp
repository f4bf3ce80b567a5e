// A logoff asked for while the window updates a unit, the way wine's own
// session end asks for it: wineboot --end-session sends WM_QUERYENDSESSION to
// every top-level window of each process, waits for all of their answers, and
// ends a process whose windows all let the session end.
#include <gtest/gtest.h>

#include "tests/windows/window_rig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/hid_report.h"
#include "device/hid_seam.h"
#include "device/stop.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/support/unit_verdict.h"

namespace qv::test {
namespace {

constexpr const char* kOkText = "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115";

std::size_t Erases(const sim::SimulatedUnit& unit) {
    std::size_t erases = 0;
    for (const sim::TraceEntry& e : unit.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::kWrite && CommandCodeOf(e.report) == CMD_ERASE_PAGE) {
            ++erases;
        }
    }
    return erases;
}

// A hidden window of this process, on a thread of its own, that refuses every
// session end at once. wineboot ends a process only when all of its windows
// let the session end: with this window's no, the test outlives the logoff,
// while the window under test still answers as it would on its own.
class SessionEndRefuser {
public:
    explicit SessionEndRefuser(std::shared_ptr<sim::SimulatedUnit> unit)
        : m_unit(std::move(unit)), m_thread([this] { Run(); }) {
        WindowRig::WaitFor([this] { return m_window.load() != nullptr; });
    }
    ~SessionEndRefuser() {
        m_stop = true;
        m_thread.join();
    }
    SessionEndRefuser(const SessionEndRefuser&) = delete;
    SessionEndRefuser& operator=(const SessionEndRefuser&) = delete;

    bool Ready() const { return m_window.load() != nullptr; }
    bool Asked() const { return m_asked.load(); }
    // The unit's erases when the session end was asked for.
    std::size_t ErasesWhenAsked() const { return m_erasesWhenAsked.load(); }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_QUERYENDSESSION) {
            auto* self =
                reinterpret_cast<SessionEndRefuser*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self != nullptr && !self->m_asked) {
                self->m_erasesWhenAsked = Erases(*self->m_unit);
                self->m_asked = true;
            }
            return FALSE;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    void Run() {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = Proc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = L"QvSessionEndRefuser";
        RegisterClassW(&windowClass);  // or registered by an earlier run in this process
        const HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0,
                                            nullptr, nullptr, instance, nullptr);
        if (window == nullptr) return;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        m_window = window;
        // Sent messages are taken while the thread looks for posted ones.
        while (!m_stop) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
        DestroyWindow(window);
    }

    std::shared_ptr<sim::SimulatedUnit> m_unit;
    std::atomic<HWND> m_window{nullptr};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_asked{false};
    std::atomic<std::size_t> m_erasesWhenAsked{0};
    std::thread m_thread;  // last: it uses the members above
};

// What the window answered to each WM_QUERYENDSESSION, taken on its own
// thread as its dialog procedure returns, with how many requests the unit
// had seen by then.
class SessionEndAnswers {
public:
    struct Answer {
        bool endMayGo;
        std::size_t unitWrites;
    };

    SessionEndAnswers(WindowRig& rig, std::shared_ptr<sim::SimulatedUnit> unit)
        : m_window(rig.Window()), m_unit(std::move(unit)) {
        s_current = this;
        m_hook = SetWindowsHookExW(WH_CALLWNDPROCRET, Hook, nullptr, rig.UiThreadId());
    }
    ~SessionEndAnswers() {
        if (m_hook != nullptr) UnhookWindowsHookEx(m_hook);
        s_current = nullptr;
    }
    SessionEndAnswers(const SessionEndAnswers&) = delete;
    SessionEndAnswers& operator=(const SessionEndAnswers&) = delete;

    bool Hooked() const { return m_hook != nullptr; }
    std::vector<Answer> Answers() const {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

private:
    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam) {
        const auto* sent = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        SessionEndAnswers* self = s_current.load();
        if (code == HC_ACTION && self != nullptr && sent->message == WM_QUERYENDSESSION &&
            sent->hwnd == self->m_window) {
            std::lock_guard lock(self->m_mutex);
            self->m_answers.push_back({sent->lResult != FALSE, self->m_unit->WriteCount()});
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    static inline std::atomic<SessionEndAnswers*> s_current{nullptr};
    const HWND m_window;
    std::shared_ptr<sim::SimulatedUnit> m_unit;
    HHOOK m_hook = nullptr;
    mutable std::mutex m_mutex;
    std::vector<Answer> m_answers;
};

// A program started here, ended should it outlast the test.
class Child {
public:
    explicit Child(std::wstring command) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        m_started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &m_process) != FALSE;
    }
    ~Child() {
        if (!m_started) return;
        if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(m_process.hProcess, 255);
        }
        CloseHandle(m_process.hThread);
        CloseHandle(m_process.hProcess);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_started; }
    // The exit code once it has ended within the patience, else -1.
    long WaitForExit() const {
        const auto patience = static_cast<DWORD>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kWindowPatience).count());
        if (WaitForSingleObject(m_process.hProcess, patience) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(m_process.hProcess, &code);
        return static_cast<long>(code);
    }

private:
    PROCESS_INFORMATION m_process{};
    bool m_started = false;
};

bool UnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The update runs on the window's thread, which takes no message until the
// update has done with the unit: the logoff's question waits in its queue,
// and the window answers it, letting the session end, from the OK box. Had
// the window taken the question mid-update, it would have had to refuse.
// Either way the window lets the session end exactly once the unit has seen
// its last request. (Wine gives no block reason: ShutdownBlockReasonCreate
// fails there, so only Windows shows it.)
TEST(Win32WindowSessionEnd, ALogoffAskedForMidUpdateIsHeldUntilTheUpdateEnds) {
    if (!UnderWine()) GTEST_SKIP() << "the session end is wine's wineboot";
    constexpr std::size_t kHeldErase = 10;  // main page 9's: most of the update is to come

    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    const auto simBus = sim::SimBus::WithUnit(unit);
    const auto bus = std::make_shared<SteeredBus>(simBus);
    bus->HoldErase(kHeldErase);
    WindowRig rig(bus, kAnswerTimeout, simBus);
    // However the test ends, the held erase goes on before the window closes.
    const std::unique_ptr<SteeredBus, void (*)(SteeredBus*)> letGoAtEnd(
        bus.get(), [](SteeredBus* held) { held->LetGo(); });
    ASSERT_TRUE(rig.WaitForAttached());
    SessionEndRefuser refuser(unit);
    ASSERT_TRUE(refuser.Ready());
    SessionEndAnswers answers(rig, unit);
    ASSERT_TRUE(answers.Hooked());

    rig.PressUpdate();
    ASSERT_TRUE(WindowRig::WaitFor([&] { return bus->Holding(); })) << "the update never began";
    ASSERT_EQ(Erases(*unit), kHeldErase - 1);
    Child logoff(L"wineboot.exe --end-session --shutdown");
    ASSERT_TRUE(logoff.Started()) << "wineboot could not be started";
    // wineboot asks every window of this process before it waits for any.
    const bool asked = WindowRig::WaitFor([&] { return refuser.Asked(); });
    bus->LetGo();
    ASSERT_TRUE(asked) << "wineboot never asked this process to end the session";
    EXPECT_EQ(refuser.ErasesWhenAsked(), kHeldErase - 1) << "asked for outside the update";

    const HWND box = rig.WaitForBox("OK");
    ASSERT_NE(box, nullptr) << "the update did not end in its OK box";
    EXPECT_EQ(WindowRig::BoxText(box), kOkText);
    // wineboot ends once every window has answered; the refuser's no stops
    // the session end (its exit code 1).
    EXPECT_EQ(logoff.WaitForExit(), 1) << "the logoff was never answered, or went through";
    EXPECT_TRUE(UpdatedCleanly(*unit));
    EXPECT_FALSE(unit->SawInterleave());

    // While the OK box is open the monitor keeps away: the unit's requests
    // are those of the update.
    const std::size_t unitWrites = unit->WriteCount();
    const std::vector<SessionEndAnswers::Answer> given = answers.Answers();
    ASSERT_FALSE(given.empty()) << "the window never answered the logoff";
    for (const SessionEndAnswers::Answer& answer : given) {
        if (answer.endMayGo) {
            EXPECT_EQ(answer.unitWrites, unitWrites)
                << "the session was let end with the update still on the unit";
        } else {
            EXPECT_LT(answer.unitWrites, unitWrites)
                << "the session end was refused once the unit was done";
        }
    }
    WindowRig::Dismiss(box);
}

// The answer the window gives itself, on its own thread, while the update is
// at its tenth erase: had the update let a message through there, a logoff
// would have been refused. Asked once the result shows, it lets it go.
TEST(Win32WindowSessionEnd, TheWindowRefusesASessionEndWhileTheUnitIsWrittenAndNotAfter) {
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    const auto simBus = sim::SimBus::WithUnit(unit);
    const auto bus = std::make_shared<SteeredBus>(simBus);
    WindowRig rig(bus, kAnswerTimeout, simBus);
    ASSERT_TRUE(rig.WaitForAttached());
    std::atomic<LRESULT> midUpdate{-1};
    std::atomic<std::size_t> erasesThen{0};
    bus->HoldErase(10);
    bus->AtHeldErase([&] {
        erasesThen = Erases(*unit);
        midUpdate = SendMessageW(rig.Window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
    });
    bus->LetGo();  // asked, not held

    rig.PressUpdate();
    const HWND box = rig.WaitForBox("OK");
    ASSERT_NE(box, nullptr) << "the update did not end in its OK box";
    EXPECT_EQ(erasesThen.load(), 9u);
    EXPECT_EQ(midUpdate.load(), FALSE) << "a session end was let go mid-update";
    DWORD_PTR after = FALSE;
    ASSERT_NE(SendMessageTimeoutW(rig.Window(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                  SMTO_NORMAL, 5000, &after),
              0);
    EXPECT_EQ(after, static_cast<DWORD_PTR>(TRUE)) << "refused with the unit done";
    WindowRig::Dismiss(box);
}

}  // namespace
}  // namespace qv::test
