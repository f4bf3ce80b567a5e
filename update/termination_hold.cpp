#include "update/termination_hold.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#else
#include <unistd.h>
#endif

namespace qv {
#ifdef _WIN32
namespace {

// A console program on Windows gets no termination signals: Ctrl+C,
// Ctrl+Break, the console window's close, a logoff and a shutdown come as
// console control events instead, each handled on a thread of its own that
// Windows starts in the program. Being an ordinary thread, the handler may
// lock and print as any other.

// Made and ended by the holds. The handler never takes this one: Windows may
// keep its list of handlers locked while a handler runs, and registering or
// removing one waits for that lock.
std::mutex g_holdMutex;
int g_holds = 0;  // guarded by g_holdMutex

// What the handler shares with the holds.
std::mutex g_eventMutex;
std::condition_variable g_released;
bool g_holding = false;            // guarded by g_eventMutex
std::optional<DWORD> g_heldEvent;  // the first one held; guarded by g_eventMutex

BOOL WINAPI HoldConsoleEvent(DWORD event) {
    {
        std::lock_guard lock(g_eventMutex);
        // Released in the meantime: the event takes its usual course.
        if (!g_holding) return FALSE;
        if (!g_heldEvent) g_heldEvent = event;
    }
    std::fputs(kTerminationHeldNotice, stderr);
    std::fflush(stderr);
    // Handled: the program goes on.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The console's close, a logoff or a shutdown end the program as soon as
    // this handler returns, and after a few seconds (five by default) even if
    // it has not; nothing puts them off longer. So the handler waits for the
    // update to end and lets the program go then: an update that is close to
    // done still finishes, one that is not is cut off when Windows says so.
    std::unique_lock lock(g_eventMutex);
    g_released.wait(lock, [] { return !g_holding; });
    return FALSE;
}

}  // namespace

TerminationHold::TerminationHold() {
    std::lock_guard lock(g_holdMutex);
    if (g_holds++ == 0) {
        {
            std::lock_guard events(g_eventMutex);
            g_holding = true;
        }
        SetConsoleCtrlHandler(HoldConsoleEvent, TRUE);
    }
    m_held = true;
}

void TerminationHold::Release() {
    if (!m_held) return;
    m_held = false;
    std::optional<DWORD> held;
    {
        std::lock_guard lock(g_holdMutex);
        if (--g_holds > 0) return;
        {
            std::lock_guard events(g_eventMutex);
            g_holding = false;
            held = std::exchange(g_heldEvent, std::nullopt);
        }
        // A handler waiting on a close returns first; then it is removed.
        g_released.notify_all();
        SetConsoleCtrlHandler(HoldConsoleEvent, FALSE);
    }
    // The program ends now as Windows' own handling of the event would have
    // ended it then, results written out first.
    if (held) {
        std::fflush(nullptr);
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
}

#else
namespace {

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal held and not yet raised again; 0 for none. The handler
// touches nothing else.
std::atomic<int> g_heldSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

std::mutex g_holdMutex;
int g_holds = 0;                                       // guarded by g_holdMutex
struct sigaction g_previous[std::size(kHeldSignals)];  // guarded by g_holdMutex

extern "C" void HoldSignal(int signal) {
    // The interrupted code may be about to look at errno (a read that
    // checks for EINTR, say); the notice's write must not change it, even
    // when it fails on a terminal that hung up.
    const int interruptedErrno = errno;
    int none = 0;
    g_heldSignal.compare_exchange_strong(none, signal);
    // write() and strlen() are safe in a handler; stdio is not.
    const ssize_t written =
        write(STDERR_FILENO, kTerminationHeldNotice, std::strlen(kTerminationHeldNotice));
    (void)written;
    errno = interruptedErrno;
}

void InstallLocked() {
    struct sigaction hold {};
    hold.sa_handler = HoldSignal;
    sigemptyset(&hold.sa_mask);
    // Restart interrupted calls: the update's reads and writes must not fail
    // because a signal arrived in the middle of one.
    hold.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
        sigaction(kHeldSignals[i], &hold, &g_previous[i]);
    }
}

void RestoreLocked() {
    for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
        sigaction(kHeldSignals[i], &g_previous[i], nullptr);
    }
}

}  // namespace

TerminationHold::TerminationHold() {
    std::lock_guard lock(g_holdMutex);
    if (g_holds++ == 0) InstallLocked();
    m_held = true;
}

void TerminationHold::Release() {
    if (!m_held) return;
    m_held = false;
    int signal = 0;
    {
        std::lock_guard lock(g_holdMutex);
        if (--g_holds > 0) return;
        RestoreLocked();
        signal = g_heldSignal.exchange(0);
    }
    // With the program's own handling back in place, the signal does now
    // what it would have done when it came.
    if (signal != 0) std::raise(signal);
}

#endif
}  // namespace qv
