/*
 * Tests the stop primitives: StopSource, StopToken, StopCallback, StopCondition, StopThread and
 * SleepFor. The race test repeats a short round hundreds of times through RunRounds, which turns a
 * hang into a reported failure and a process exit instead of a stuck test run. The other tests
 * check that callbacks run at most once and never after removal, that a callback may destroy
 * itself while it runs, and that destroying a callback waits for a run on another thread. They
 * also check how a condition wait ends, and that StopThread stops and joins its thread when it is
 * replaced or goes out of scope.
 */
#include "device/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "device/stoppable_sleep.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs `round` `rounds` times on a thread of its own; fails if a round
// makes no progress for a long while (the thread is then left behind, and
// the program ends with the failure).
void RunRounds(int rounds, const std::function<void()>& round) {
    // Held through a shared_ptr, so the detached thread keeps it alive while it still uses it,
    // even after RunRounds has returned.
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        int done = 0;  // guarded by mutex
    };
    auto progress = std::make_shared<Progress>();
    // Detached, not joined: a hung round could never be joined, so the caller must be able to give
    // up on it.
    std::thread([progress, rounds, round] {
        for (int i = 0; i < rounds; ++i) {
            round();
            std::lock_guard lock(progress->mutex);
            ++progress->done;
            progress->changed.notify_all();
        }
    }).detach();
    std::unique_lock lock(progress->mutex);
    // The wait restarts after every round that ends, so the 20 s bound applies to each round, not
    // to all of them; 500 rounds may take longer than 20 s in total.
    for (int seen = -1; progress->done < rounds;) {
        seen = progress->done;
        // wait_for returns false only if done has not changed when the 20 s have passed.
        if (!progress->changed.wait_for(lock, 20s, [&] { return progress->done != seen; })) {
            // The round's thread cannot be joined: the program ends here.
            std::fprintf(stderr, "round %d of %d never ended\n", seen, rounds);
            // std::_Exit does not flush stdio, so the message is flushed first.
            std::fflush(stderr);
            // Ends the process at once, without destructors or atexit handlers, while the stuck
            // thread still runs.
            std::_Exit(1);
        }
    }
}

// Each wait registers a callback that the stop runs on another thread,
// just as the wait ends and removes it: the wait's thread must go on.
TEST(Stop, AStopThatComesAsAWaitEndsNeverLeavesTheWaiterStuck) {
    enum class Wait { kCallback, kCondition, kSleep };
    for (const Wait wait : {Wait::kCallback, Wait::kCondition, Wait::kSleep}) {
        SCOPED_TRACE(static_cast<int>(wait));
        RunRounds(500, [wait] {
            StopSource source;
            // The requester spins until the wait is set up, so its stop races with the end of the
            // wait rather than coming before it.
            std::atomic<bool> go{false};
            std::thread requester([&] {
                while (!go.load()) std::this_thread::yield();
                source.request_stop();
            });
            if (wait == Wait::kCallback) {
                std::mutex mutex;
                std::condition_variable woken;
                int runs = 0;  // guarded by mutex
                {
                    // The callback's scope ends right after go is set, so its removal races with
                    // request_stop running it on the requester thread.
                    const StopCallback wake(source.get_token(), [&] {
                        std::lock_guard lock(mutex);
                        ++runs;
                        woken.notify_all();
                    });
                    go = true;
                }
                std::lock_guard lock(mutex);
                // Either side may win the race, so runs may be 0 or 1, but never 2.
                EXPECT_LE(runs, 1);
            } else if (wait == Wait::kCondition) {
                std::mutex mutex;
                StopCondition condition;
                std::unique_lock lock(mutex);
                go = true;
                // A 0 ms timeout and a predicate that is never true make the wait end on its
                // deadline at once, racing with the stop.
                condition.wait_for(lock, source.get_token(), 0ms, [] { return false; });
            } else {
                go = true;
                SleepFor(0ms, source.get_token());
            }
            // Joined inside the round, so source outlives the requester's use of it.
            requester.join();
        });
    }
}

TEST(Stop, CallbacksRunOnceOnTheStopAndNeverOnceRemoved) {
    StopSource source;
    int early = 0, removed = 0, late = 0;
    const StopCallback first(source.get_token(), [&] { ++early; });
    {
        const StopCallback gone(source.get_token(), [&] { ++removed; });
    }
    // Only the first request reports that it made the stop; the second returns false.
    EXPECT_TRUE(source.request_stop());
    EXPECT_FALSE(source.request_stop());
    EXPECT_TRUE(source.get_token().stop_requested());
    // Registered after the stop, so it runs within its constructor, before the checks below.
    const StopCallback after(source.get_token(), [&] { ++late; });
    EXPECT_EQ(early, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(late, 1) << "run at once, for the stop came first";

    // A token of no source is never stopped; a callback on it never runs.
    const StopToken none;
    const StopCallback never(none, [&] { ++late; });
    EXPECT_FALSE(none.stop_requested());
    EXPECT_EQ(late, 1);
}

TEST(Stop, ACallbackMayEndItselfInItsRun) {
    StopSource source;
    std::unique_ptr<StopCallback<std::function<void()>>> callback;
    bool ran = false;
    // The callback resets the unique_ptr that owns it, so it is destroyed during its own run; the
    // test passes only if that neither blocks nor crashes.
    callback = std::make_unique<StopCallback<std::function<void()>>>(source.get_token(),
                                                                     std::function<void()>([&] {
                                                                         ran = true;
                                                                         callback.reset();
                                                                     }));
    source.request_stop();
    EXPECT_TRUE(ran);
    EXPECT_EQ(callback, nullptr);
}

// Whatever a callback touches may be destroyed once the callback is: its
// destruction waits for a run under way on another thread.
TEST(Stop, DestroyingACallbackWaitsForItsRunOnAnotherThread) {
    StopSource source;
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false, release = false, destroyed = false;  // guarded by mutex
    // The run blocks until release, which holds it open while the destroyer tries to reset it.
    auto callback = std::make_unique<StopCallback<std::function<void()>>>(
        source.get_token(), std::function<void()>([&] {
            std::unique_lock lock(mutex);
            running = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        }));
    std::thread requester([&] { source.request_stop(); });
    // The reset begins only once the run is known to be under way.
    std::thread destroyer([&] {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return running; });
        }
        callback.reset();
        std::lock_guard lock(mutex);
        destroyed = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running; });
        // For 50 ms, destroyed must stay false while the run is still blocked.
        EXPECT_FALSE(changed.wait_for(lock, 50ms, [&] { return destroyed; }))
            << "destroyed while its run was under way";
        release = true;
        changed.notify_all();
        // Once the run is released, the destruction can finish.
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return destroyed; }));
    }
    requester.join();
    destroyer.join();
}

TEST(Stop, AConditionsWaitEndsOnItsPredicateItsStopOrItsDeadline) {
    struct Case {
        const char* what;
        bool stopBefore, stopDuring, readyDuring;
        std::chrono::milliseconds timeout;
        bool result;
    };
    // result is what wait_for must return; it is true only in the case where the predicate was
    // met.
    const Case cases[] = {
        {"ready", false, false, true, 20s, true},
        {"stopped while waiting", false, true, false, 20s, false},
        {"stopped before", true, false, false, 20s, false},
        {"deadline", false, false, false, 10ms, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StopSource source;
        if (c.stopBefore) source.request_stop();
        std::mutex mutex;
        StopCondition condition;
        bool ready = false;  // guarded by mutex
        std::optional<std::thread> other;
        if (c.stopDuring || c.readyDuring) {
            other.emplace([&] {
                // The 5 ms delay lets the main thread start waiting first; ready is set under the
                // mutex, so the wake-up cannot be missed.
                std::this_thread::sleep_for(5ms);
                if (c.stopDuring) source.request_stop();
                std::lock_guard lock(mutex);
                ready = c.readyDuring;
                condition.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        EXPECT_EQ(condition.wait_for(lock, source.get_token(), c.timeout, [&] { return ready; }),
                  c.result);
        // However the wait ends, it returns with the lock held again.
        EXPECT_TRUE(lock.owns_lock());
        lock.unlock();
        if (other) other->join();
    }
}

TEST(Stop, AStopThreadIsStoppedAndJoinedWhenItEndsOrIsReplaced) {
    std::atomic<int> ended{0};
    // A 60 s sleep ends in practice only through the stop; ended counts the runs that returned.
    const auto untilStopped = [&](StopToken stop) {
        SleepFor(60s, stop);
        ++ended;
    };
    {
        StopThread thread(untilStopped);
        // Move assignment must stop and join the replaced thread before it returns, so ended is
        // already 1.
        thread = StopThread(untilStopped);
        EXPECT_EQ(ended.load(), 1) << "the one replaced was stopped and joined";
    }
    // Leaving the scope stops and joins the second thread in the same way.
    EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace qv
