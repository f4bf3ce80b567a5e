#include "update/termination_hold.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "device/output_stall.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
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

// What the handler shares with the holds and the units.
std::mutex g_eventMutex;
std::condition_variable g_released;
bool g_holding = false;            // guarded by g_eventMutex
std::optional<DWORD> g_heldEvent;  // the first one held; guarded by g_eventMutex
int g_writing = 0;                 // units being written; guarded by g_eventMutex
qv::StopSource g_stop;             // of the current holding; guarded by g_eventMutex

// The signal number that stands for a console event.
int SignalOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return SIGINT;
        case CTRL_BREAK_EVENT:
            return SIGBREAK;
        default:
            return SIGTERM;
    }
}

BOOL WINAPI HoldConsoleEvent(DWORD event) {
    bool tell = false;
    qv::StopSource stop;
    {
        std::lock_guard lock(g_eventMutex);
        // Released in the meantime: the event takes its usual course.
        if (!g_holding) return FALSE;
        if (!g_heldEvent) g_heldEvent = event;
        tell = g_writing > 0;
        stop = g_stop;
    }
    stop.request_stop();
    if (tell) {
        std::fputs(kTerminationHeldNotice, stderr);
        std::fflush(stderr);
    }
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
            g_stop = qv::StopSource();
        }
        SetConsoleCtrlHandler(HoldConsoleEvent, TRUE);
    }
    m_held = true;
}

namespace {

// Ends one hold; returns the event held once the last one has ended.
std::optional<DWORD> EndHoldLocked() {
    if (--g_holds > 0) return std::nullopt;
    std::optional<DWORD> held;
    {
        std::lock_guard events(g_eventMutex);
        g_holding = false;
        held = std::exchange(g_heldEvent, std::nullopt);
    }
    // A handler waiting on a close returns first; then it is removed.
    g_released.notify_all();
    SetConsoleCtrlHandler(HoldConsoleEvent, FALSE);
    return held;
}

}  // namespace

void TerminationHold::Release() {
    if (!m_held) return;
    m_held = false;
    std::optional<DWORD> held;
    {
        std::lock_guard lock(g_holdMutex);
        held = EndHoldLocked();
    }
    // The program ends now as Windows' own handling of the event would have
    // ended it then, results written out first.
    if (held) {
        std::fflush(nullptr);
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
}

int TerminationHold::ReleaseHandled() {
    if (!m_held) return 0;
    m_held = false;
    std::lock_guard lock(g_holdMutex);
    const std::optional<DWORD> held = EndHoldLocked();
    return held ? SignalOf(*held) : 0;
}

void WriteToStderrSoon(const std::string& line) {
    // The console is a thread's own matter here: a write to it does not wait
    // on a reader.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

int TerminationHold::HeldSignal() {
    std::lock_guard lock(g_eventMutex);
    return g_heldEvent ? SignalOf(*g_heldEvent) : 0;
}

qv::StopToken TerminationHold::StopToken() {
    std::lock_guard lock(g_eventMutex);
    return g_stop.get_token();
}

bool TerminationHold::Writing::Begin() {
    std::lock_guard lock(g_eventMutex);
    if (m_begun) return true;
    if (g_holding && g_heldEvent) return false;
    ++g_writing;
    m_begun = true;
    return true;
}

void TerminationHold::Writing::End() {
    std::lock_guard lock(g_eventMutex);
    if (!m_begun) return;
    --g_writing;
    m_begun = false;
}

#else
namespace {

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler touches: only these atomics and the wake-up pipe.
std::atomic<int> g_heldSignal{0};        // the first signal held and not raised again; 0 for none
std::atomic<bool> g_holding{false};      // false from the moment a release begins
std::atomic<int> g_inHandler{0};         // handlers running now; a release waits for them
std::atomic<unsigned long> g_caught{0};  // signals held so far, ever
std::atomic<int> g_wakeFd{-1};           // the notice writer's wake-up, written one byte a signal
// Units being written. Counted up before a unit looks for a held signal, and
// read by the handler after it has set one: of the two, at least one sees
// the other, so a unit either stays unwritten or is told about.
std::atomic<int> g_writing{0};
std::atomic<bool> g_tell{false};  // a signal came while a unit was being written
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<unsigned long>::is_always_lock_free, "written in a signal handler");

std::mutex g_holdMutex;
int g_holds = 0;                                       // guarded by g_holdMutex
struct sigaction g_previous[std::size(kHeldSignals)];  // guarded by g_holdMutex
// The signals this holding caught: not those that were ignored when it
// began. Guarded by g_holdMutex.
bool g_caughtHere[std::size(kHeldSignals)] = {};

// What the notice writer shares with the holds and the units.
std::mutex g_stateMutex;
std::condition_variable g_noticed;
unsigned long g_told = 0;         // signals the writer has dealt with; guarded by g_stateMutex
unsigned long g_bytesTold = 0;    // written to stderr by the writer, ever; guarded by g_stateMutex
std::deque<std::string> g_lines;  // for stderr, in order; guarded by g_stateMutex
qv::StopSource g_stop;            // of the current holding; guarded by g_stateMutex

extern "C" void HoldSignal(int signal) {
    g_inHandler.fetch_add(1);
    // The interrupted code may be about to look at errno (a read that
    // checks for EINTR, say); nothing here may change it.
    const int interruptedErrno = errno;
    if (g_holding.load()) {
        int none = 0;
        g_heldSignal.compare_exchange_strong(none, signal);
        if (g_writing.load() > 0) g_tell.store(true);
        g_caught.fetch_add(1);
        // The notice is written on a thread of its own: a write to a
        // stderr nobody reads (a full pipe, a terminal stopped with Ctrl+S)
        // would hold up the thread this signal interrupted, which may be in
        // the middle of a page. The pipe never blocks; a full one already
        // has a wake-up in it.
        const char wake = 0;
        const ssize_t written = write(g_wakeFd.load(), &wake, 1);
        (void)written;
    } else {
        // The holds are being released and the program's own handling is
        // back: it takes the signal as soon as this handler returns.
        raise(signal);
    }
    errno = interruptedErrno;
    g_inHandler.fetch_sub(1);
}

void WriteAll(const char* text, std::size_t left) {
    while (left > 0) {
        const ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody to tell
        text += n;
        left -= static_cast<std::size_t>(n);
        {
            // A release waits for as long as stderr takes something.
            std::lock_guard lock(g_stateMutex);
            g_bytesTold += static_cast<unsigned long>(n);
        }
        g_noticed.notify_all();
    }
}

// Stops the holding's waits and, while a unit is being written, tells the
// user why the program goes on. Runs for the rest of the process.
void NoticeWriter(int wakeFd) {
    char wakes[64];
    for (;;) {
        const ssize_t n = read(wakeFd, wakes, sizeof wakes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const unsigned long caught = g_caught.load();
        qv::StopSource stop;
        {
            std::lock_guard lock(g_stateMutex);
            if (g_heldSignal.load() != 0) stop = g_stop;
        }
        stop.request_stop();
        if (g_tell.exchange(false))
            WriteAll(kTerminationHeldNotice, std::strlen(kTerminationHeldNotice));
        std::deque<std::string> lines;
        {
            std::lock_guard lock(g_stateMutex);
            lines.swap(g_lines);
        }
        for (const std::string& line : lines) WriteAll(line.data(), line.size());
        {
            std::lock_guard lock(g_stateMutex);
            g_told = caught;
        }
        g_noticed.notify_all();
    }
}

void StartNoticeWriter() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;  // signals are still held, only not told
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        std::thread(NoticeWriter, fds[0]).detach();
        g_wakeFd.store(fds[1]);
    });
}

void InstallLocked() {
    StartNoticeWriter();
    {
        std::lock_guard lock(g_stateMutex);
        g_stop = qv::StopSource();
    }
    g_holding.store(true);
    struct sigaction hold {};
    hold.sa_handler = HoldSignal;
    sigemptyset(&hold.sa_mask);
    // Restart interrupted calls: the update's reads and writes must not fail
    // because a signal arrived in the middle of one.
    hold.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
        // A signal the program was started with ignored (nohup, a script's
        // `&`, a service manager) was asked to do nothing: it stays so,
        // neither held nor told, and stops nothing.
        g_caughtHere[i] = sigaction(kHeldSignals[i], nullptr, &g_previous[i]) == 0 &&
                          g_previous[i].sa_handler != SIG_IGN;
        if (g_caughtHere[i]) sigaction(kHeldSignals[i], &hold, nullptr);
    }
}

// Gives the signals back to the program's own handling. Returns the signal
// held, and leaves nothing behind: a handler that began before the handling
// went back ends first, and one that began after takes its own signal to the
// program's handling.
int RestoreLocked() {
    for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
        if (g_caughtHere[i]) sigaction(kHeldSignals[i], &g_previous[i], nullptr);
    }
    g_holding.store(false);
    while (g_inHandler.load() != 0) std::this_thread::yield();
    const unsigned long caught = g_caught.load();
    const int signal = g_heldSignal.exchange(0);
    if (signal != 0) {
        // Its notice comes before what the program says next, and before the
        // program ends by it: on a busy machine the writer may take a while
        // to run. A stderr that takes nothing (a full pipe nobody reads) is
        // given up on as the program's other output is.
        std::unique_lock lock(g_stateMutex);
        WaitWhileWriting(
            lock, g_noticed, kOutputStallMs, [caught] { return g_told >= caught; },
            [] { return g_bytesTold; });
    }
    if (TerminationHold::s_releaseEndProbe != nullptr) TerminationHold::s_releaseEndProbe();
    return signal;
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
        signal = RestoreLocked();
    }
    // With the program's own handling back in place, the signal does now
    // what it would have done when it came.
    if (signal != 0) std::raise(signal);
}

int TerminationHold::ReleaseHandled() {
    if (!m_held) return 0;
    m_held = false;
    std::lock_guard lock(g_holdMutex);
    if (--g_holds > 0) return 0;
    return RestoreLocked();
}

int TerminationHold::HeldSignal() {
    return g_heldSignal.load();
}

void WriteToStderrSoon(const std::string& line) {
    StartNoticeWriter();
    {
        std::lock_guard lock(g_stateMutex);
        g_lines.push_back(line);
    }
    const char wake = 0;
    const ssize_t written = write(g_wakeFd.load(), &wake, 1);
    (void)written;
}

qv::StopToken TerminationHold::StopToken() {
    std::lock_guard lock(g_stateMutex);
    return g_stop.get_token();
}

bool TerminationHold::Writing::Begin() {
    if (m_begun) return true;
    g_writing.fetch_add(1);
    if (g_heldSignal.load() != 0) {
        g_writing.fetch_sub(1);
        return false;
    }
    m_begun = true;
    return true;
}

void TerminationHold::Writing::End() {
    if (!m_begun) return;
    g_writing.fetch_sub(1);
    m_begun = false;
}

#endif
void (*TerminationHold::s_releaseEndProbe)() = nullptr;

}  // namespace qv
