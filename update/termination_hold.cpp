#include "update/termination_hold.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace qv {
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
    int none = 0;
    g_heldSignal.compare_exchange_strong(none, signal);
    // write() and strlen() are safe in a handler; stdio is not.
    const ssize_t written =
        write(STDERR_FILENO, kTerminationHeldNotice, std::strlen(kTerminationHeldNotice));
    (void)written;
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

}  // namespace qv
