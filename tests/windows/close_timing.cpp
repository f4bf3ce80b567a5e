/*
 * Drives a separate close_target process into a chosen state and times how its window closes.
 * MeasureClose starts the program with the argument for the state, finds its visible top-level
 * window by caption with FindShown under PollUntil, and then Reach brings the window into the
 * state: it clicks the update button, dismisses the OK and About boxes, or waits on the named
 * event the hung target sets. It then posts WM_CLOSE and polls every millisecond for the window
 * being hidden, the window being destroyed and the process ending, each timed from the post.
 * Whatever the outcome, a child still running is terminated and its handles are closed.
 */
#include "tests/windows/close_timing.h"

#include <cstring>
#include <functional>

#include "ui/resource.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the window may take to reach a state: a bound on a hang, not a
// figure.
constexpr auto kReachPatience = 20s;

// Checks the condition before looking at the clock, so a condition already true returns true even
// with zero patience. Otherwise it checks again every 5 ms until the condition holds or the
// deadline has passed.
bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
    const auto end = Clock::now() + patience;
    while (!condition()) {
        if (Clock::now() > end) return false;
        Sleep(5);
    }
    return true;
}

// The visible top-level window of `thread` (or, with thread 0, of
// `process`) with this caption.
HWND FindShown(DWORD process, DWORD thread, const char* caption) {
    struct Search {
        DWORD process;
        const char* caption;
        HWND found;
    } search{process, caption, nullptr};
    // A lambda without captures converts to the callback type. Returning FALSE stops the
    // enumeration at the first match.
    const WNDENUMPROC visit = [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        char title[64] = {};
        GetWindowTextA(window, title, sizeof title);
        if (owner == s->process && IsWindowVisible(window) && std::strcmp(title, s->caption) == 0) {
            s->found = window;
            return FALSE;
        }
        return TRUE;
    };
    // With a thread, only that thread's top-level windows are visited, and the owner must still be
    // `process`.
    if (thread != 0) {
        EnumThreadWindows(thread, visit, reinterpret_cast<LPARAM>(&search));
    } else {
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    }
    return search.found;
}

// Presses a box's OK button, and waits until the box has gone.
bool DismissBox(DWORD process, DWORD thread, const char* caption) {
    HWND box = nullptr;
    if (!PollUntil([&] { return (box = FindShown(process, thread, caption)) != nullptr; },
                   kReachPatience)) {
        return false;
    }
    // Posting returns at once, so this process never waits on the target's message loop. Success
    // is the box window being destroyed, which the poll below checks.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    return PollUntil([&] { return IsWindow(box) == FALSE; }, kReachPatience);
}

// Returns true once the state is reached. Otherwise it sets `failure` and returns false. An
// enabled update button is taken as the unit being shown.
bool Reach(HWND window, DWORD process, CloseState state, std::string& failure) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    const HWND update = GetDlgItem(window, IDC_UPDATE_BUTTON);
    const auto attached = [update] { return IsWindowEnabled(update) != FALSE; };
    switch (state) {
        case CloseState::kSearching:
            return true;
        case CloseState::kAttached:
            if (!PollUntil(attached, kReachPatience)) failure = "the unit was never shown";
            return failure.empty();
        case CloseState::kAfterUpdateAndAbout:
            if (!PollUntil(attached, kReachPatience)) {
                failure = "the unit was never shown";
            } else if (PostMessageW(update, BM_CLICK, 0, 0), !DismissBox(process, thread, "OK")) {
                failure = "no OK box after the update";
            } else if (PostMessageW(window, WM_SYSCOMMAND, IDM_ABOUT_COMMAND, 0),
                       !DismissBox(process, thread, "About")) {
                failure = "no About box";
            } else if (!PollUntil([window] { return IsWindowEnabled(window) != FALSE; },
                                  kReachPatience)) {
                failure = "the window stayed disabled after About";
            }
            return failure.empty();
        case CloseState::kHung: {
            // The hung target creates and sets this event once a keep-alive write is stuck.
            // OpenEventW fails until the event exists, so the poll waits for it, and then the wait
            // waits up to 20 s for it to be set.
            const std::wstring name = HungEventName(process);
            HANDLE hung = nullptr;
            PollUntil([&] { return (hung = OpenEventW(SYNCHRONIZE, FALSE, name.c_str())); },
                      kReachPatience);
            if (hung == nullptr) {
                failure = "no probe ever hung";
                return false;
            }
            const bool set = WaitForSingleObject(hung, 20000) == WAIT_OBJECT_0;
            CloseHandle(hung);
            if (!set) failure = "no probe ever hung";
            return set;
        }
    }
    return false;
}

std::chrono::microseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

}  // namespace

// A label for test traces. It is not the argument passed to close_target.
const char* NameOf(CloseState state) {
    switch (state) {
        case CloseState::kSearching:
            return "searching";
        case CloseState::kAttached:
            return "attached";
        case CloseState::kAfterUpdateAndAbout:
            return "after-update-and-about";
        case CloseState::kHung:
            return "hung";
    }
    return "?";
}

// The process id in the name ties the event to one child: process 4242 gets a name ending in
// "-4242".
std::wstring HungEventName(DWORD processId) {
    return L"Local\\QvCloseTargetHung-" + std::to_wstring(processId);
}

std::optional<CloseTimes> MeasureClose(const std::string& program, CloseState state,
                                       std::chrono::milliseconds patience, std::string& failure) {
    const bool hung = state == CloseState::kHung;
    // kAttached and kAfterUpdateAndAbout both start the target as "attached". Reach makes the
    // difference between them. The quotes keep a path with spaces whole.
    std::string command = "\"" + program + "\" " +
                          (state == CloseState::kSearching ? "searching"
                           : hung                          ? "hung"
                                                           : "attached");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // CreateProcessA takes a writable command line, hence data() on the string.
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child)) {
        failure = "cannot start " + program;
        return std::nullopt;
    }
    std::optional<CloseTimes> times;
    HWND window = nullptr;
    if (!PollUntil([&] { return (window = FindShown(child.dwProcessId, 0, "Quorvel Update")); },
                   kReachPatience)) {
        failure = "the window never showed";
    } else if (Reach(window, child.dwProcessId, state, failure)) {
        CloseTimes t;
        bool hidden = false;
        bool destroyed = false;
        const auto start = Clock::now();
        PostMessageW(window, WM_CLOSE, 0, 0);
        for (;;) {
            const bool ended = WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0;
            // A process that has ended counts as hidden and destroyed too. So if it ends before
            // either was seen, all three times are equal.
            if (!hidden && (ended || IsWindowVisible(window) == FALSE)) {
                t.hidden = Since(start);
                hidden = true;
            }
            if (!destroyed && (ended || IsWindow(window) == FALSE)) {
                t.destroyed = Since(start);
                destroyed = true;
            }
            if (ended) {
                t.ended = Since(start);
                times = t;
                break;
            }
            if (Clock::now() - start > patience) {
                // Tells apart a window still shown from a window that was hidden in a process that
                // did not end.
                failure = hidden ? "the program had not ended" : "the window was still shown";
                break;
            }
            Sleep(1);
        }
    }
    // Terminates the child only if it is still running, then waits up to 5 s so it is gone before
    // its handles are closed.
    if (WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, 5000);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return times;
}

}  // namespace qv::test
