// Waiting for a child process within a bound. A child that does not end
// fails its test with a message instead of holding the suite; so does one
// that SIGKILL cannot end (stuck in the kernel, on a file system that does
// not answer), which is then left unreaped.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace qv::test {

// How long a killed child may take to be gone: far beyond any real one's.
inline constexpr std::chrono::seconds kKilledChildBound{20};

// The child's status as waitpid gives it, once it has ended within `bound`
// (polled); empty while it still runs after that. A pid that is no child of
// this process (reaped elsewhere) gives -1.
inline std::optional<int> ReapWithin(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Kills the child and reaps it; fails the test when even that does not
// end it within kKilledChildBound.
inline std::optional<int> KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    const std::optional<int> status = ReapWithin(pid, kKilledChildBound);
    if (!status) {
        ADD_FAILURE() << "process " << pid << " did not end within " << kKilledChildBound.count()
                      << " s of SIGKILL (stuck in the kernel?); left behind";
    }
    return status;
}

// The child's status once it has ended within `bound`; otherwise the test
// fails saying `what` did not end, and the child is killed.
inline std::optional<int> ReapOrKill(pid_t pid, std::chrono::milliseconds bound, const char* what) {
    if (const std::optional<int> status = ReapWithin(pid, bound)) return status;
    ADD_FAILURE() << what << " (process " << pid << ") did not end within "
                  << std::chrono::duration_cast<std::chrono::seconds>(bound).count()
                  << " s; killed";
    return KillAndReap(pid);
}

}  // namespace qv::test
