// One rule for every wait on a writer that may be stuck on its reader or its
// disk (the command line's output, the recordings, the notice of a held
// signal): the wait goes on for as long as the writer gets something
// written, and gives up once it has got nothing written for the stall limit.
// The writer itself goes on; only the wait ends, so that a program told to
// stop is not kept alive by a pipe nobody reads or a file system that hangs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

inline constexpr std::chrono::milliseconds kOutputStallMs{3000};

// Waits on `moved` (notified under or after a change of what `done` or
// `progress` read, both guarded by `lock`'s mutex) until done() holds.
// Gives up once progress() has kept its value for `stallLimit`. Returns
// done().
template <typename Done, typename Progress>
bool WaitWhileWriting(std::unique_lock<std::mutex>& lock, std::condition_variable& moved,
                      std::chrono::milliseconds stallLimit, Done done, Progress progress) {
    while (!done()) {
        const auto seen = progress();
        if (!moved.wait_for(lock, stallLimit, [&] { return done() || progress() != seen; })) {
            return false;
        }
    }
    return true;
}

}  // namespace qv
