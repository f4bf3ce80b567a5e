// Stop requests, the callbacks they run, and waits that a stop ends.
//
// These stand in for the standard stop_source, stop_token, stop_callback
// and condition_variable_any's stop-token waits, with their meaning. The
// standard ones are not used: as the Windows builds' library has them, a
// stop_callback destroyed while another thread runs it waits for that run
// to end on a wake-up that can be lost, and its thread then never goes on.
// Here that wait is on a mutex and a condition variable like every other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace qv {

namespace detail {

class StopCallbackBase {
public:
    virtual void Invoke() noexcept = 0;

protected:
    ~StopCallbackBase() = default;

private:
    friend class StopState;
    StopCallbackBase* m_prev = nullptr;
    StopCallbackBase* m_next = nullptr;
    bool m_linked = false;
    // Set while its stop runs it: lets it be destroyed from within itself.
    bool* m_destroyed = nullptr;
};

class StopState {
public:
    bool Requested() const noexcept { return m_requested.load(std::memory_order_acquire); }
    // Runs every callback added so far, on this thread, one after another.
    bool Request() noexcept;
    // False once a stop was requested: the caller runs the callback itself.
    bool Add(StopCallbackBase& callback) noexcept;
    // Once it returns, `callback` is not running and never will be.
    void Remove(StopCallbackBase& callback) noexcept;

private:
    std::mutex m_mutex;
    std::condition_variable m_ran;
    std::atomic<bool> m_requested{false};
    StopCallbackBase* m_head = nullptr;     // guarded by m_mutex
    StopCallbackBase* m_running = nullptr;  // guarded by m_mutex
    std::thread::id m_requester;            // guarded by m_mutex
};

}  // namespace detail

// A view of a StopSource's request; a default one is never stopped.
class StopToken {
public:
    StopToken() noexcept = default;
    bool stop_requested() const noexcept { return m_state && m_state->Requested(); }

private:
    friend class StopSource;
    template <typename F>
    friend class StopCallback;
    explicit StopToken(std::shared_ptr<detail::StopState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::StopState> m_state;
};

class StopSource {
public:
    StopSource() : m_state(std::make_shared<detail::StopState>()) {}
    StopToken get_token() const noexcept { return StopToken(m_state); }
    // True for the request that stopped it; the callbacks have run when it
    // returns.
    bool request_stop() noexcept { return m_state && m_state->Request(); }
    bool stop_requested() const noexcept { return m_state && m_state->Requested(); }

private:
    std::shared_ptr<detail::StopState> m_state;
};

// Runs `callback` once when the token's stop is requested: on the thread
// that requests it, or at once here if it already was. Its destruction
// waits for a run on another thread to end, so whatever the callback
// touches may be destroyed right after it.
template <typename F>
class StopCallback final : private detail::StopCallbackBase {
public:
    template <typename G>
    StopCallback(const StopToken& token, G&& callback)
        : m_callback(std::forward<G>(callback)), m_state(token.m_state) {
        if (m_state && !m_state->Add(*this)) {
            m_state.reset();
            std::invoke(m_callback);
        }
    }
    ~StopCallback() {
        if (m_state) m_state->Remove(*this);
    }
    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

private:
    void Invoke() noexcept override { std::invoke(m_callback); }
    F m_callback;
    std::shared_ptr<detail::StopState> m_state;
};

template <typename F>
StopCallback(StopToken, F) -> StopCallback<F>;

// A condition variable whose waits a stop ends, as the standard
// condition_variable_any's stop-token waits do. Its waiters hold their own
// lock; it has a mutex of its own so that a stop's wake-up is never lost.
class StopCondition {
public:
    void notify_one() noexcept {
        std::lock_guard lock(m_mutex);
        m_woken.notify_one();
    }
    void notify_all() noexcept {
        std::lock_guard lock(m_mutex);
        m_woken.notify_all();
    }

    template <typename Lock, typename Predicate>
    void wait(Lock& lock, Predicate ready) {
        while (!ready())
            WaitOnce(lock, [](std::unique_lock<std::mutex>& inner, auto& woken) {
                woken.wait(inner);
                return true;
            });
    }

    // False when the stop ended the wait before `ready` held.
    template <typename Lock, typename Predicate>
    bool wait(Lock& lock, const StopToken& stop, Predicate ready) {
        if (stop.stop_requested()) return ready();
        const StopCallback wake(stop, [this] { notify_all(); });
        while (!ready()) {
            const bool goOn = WaitOnce(lock, [&](std::unique_lock<std::mutex>& inner, auto& woken) {
                if (stop.stop_requested()) return false;
                woken.wait(inner);
                return !stop.stop_requested();
            });
            if (!goOn) return ready();
        }
        return true;
    }

    // What `ready` says when the deadline passes or the stop comes.
    template <typename Lock, typename Clock, typename Duration, typename Predicate>
    bool wait_until(Lock& lock, const StopToken& stop,
                    const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
        if (stop.stop_requested()) return ready();
        const StopCallback wake(stop, [this] { notify_all(); });
        while (!ready()) {
            const bool goOn = WaitOnce(lock, [&](std::unique_lock<std::mutex>& inner, auto& woken) {
                if (stop.stop_requested()) return false;
                const bool inTime = woken.wait_until(inner, deadline) == std::cv_status::no_timeout;
                return inTime && !stop.stop_requested();
            });
            if (!goOn) return ready();
        }
        return true;
    }

    template <typename Lock, typename Rep, typename Period, typename Predicate>
    bool wait_for(Lock& lock, const StopToken& stop,
                  const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
        return wait_until(lock, stop, std::chrono::steady_clock::now() + timeout, std::move(ready));
    }

    template <typename Lock, typename Rep, typename Period, typename Predicate>
    bool wait_for(Lock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
        return wait_for(lock, StopToken{}, timeout, std::move(ready));
    }

private:
    // Takes the inner mutex before letting go of the waiter's lock, so a
    // notification between the two is not missed; lets go of the inner one
    // before taking the waiter's back, so the two are never taken in the
    // other order.
    template <typename Lock, typename Wait>
    bool WaitOnce(Lock& lock, Wait&& waitInner) {
        std::unique_lock inner(m_mutex);
        lock.unlock();
        struct Relock {
            Lock& lock;
            std::unique_lock<std::mutex>& inner;
            ~Relock() {
                if (inner.owns_lock()) inner.unlock();
                lock.lock();
            }
        } relock{lock, inner};
        return waitInner(inner, m_woken);
    }

    std::mutex m_mutex;
    std::condition_variable m_woken;
};

// A thread that is asked to stop and joined when it is destroyed; its
// function is given the stop's token.
class StopThread {
public:
    StopThread() noexcept = default;
    template <typename F>
    explicit StopThread(F&& function)
        : m_stop(std::make_unique<StopSource>()),
          m_thread([function = std::forward<F>(function), token = m_stop->get_token()]() mutable {
              std::invoke(function, token);
          }) {}
    StopThread(StopThread&&) noexcept = default;
    StopThread& operator=(StopThread&& other) noexcept {
        if (this != &other) {
            Stop();
            m_stop = std::move(other.m_stop);
            m_thread = std::move(other.m_thread);
        }
        return *this;
    }
    ~StopThread() { Stop(); }

    bool joinable() const noexcept { return m_thread.joinable(); }
    void join() { m_thread.join(); }
    bool request_stop() noexcept { return m_stop && m_stop->request_stop(); }

private:
    void Stop() noexcept {
        if (!m_thread.joinable()) return;
        request_stop();
        m_thread.join();
    }

    std::unique_ptr<StopSource> m_stop;
    std::thread m_thread;
};

}  // namespace qv
