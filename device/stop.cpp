/*
 * Keeps the added callbacks in a doubly linked list under one mutex. Request unlinks and runs them
 * one at a time with the mutex released during each run. Remove either unlinks a callback still
 * waiting or waits out its run on another thread.
 */
#include "device/stop.h"

namespace qv::detail {

bool StopState::Request() noexcept {
    std::unique_lock lock(m_mutex);
    // A second request returns false and runs nothing.
    if (m_requested.load(std::memory_order_relaxed)) return false;
    m_requested.store(true, std::memory_order_release);
    m_requester = std::this_thread::get_id();
    while (StopCallbackBase* callback = m_head) {
        m_head = callback->m_next;
        if (m_head) m_head->m_prev = nullptr;
        callback->m_linked = false;
        m_running = callback;
        bool destroyed = false;
        callback->m_destroyed = &destroyed;
        lock.unlock();
        callback->Invoke();
        lock.lock();
        // A callback destroyed during its run is gone, so its field must not be written.
        if (!destroyed) callback->m_destroyed = nullptr;
        m_running = nullptr;
        // Wakes any Remove blocked on this callback.
        m_ran.notify_all();
    }
    return true;
}

bool StopState::Add(StopCallbackBase& callback) noexcept {
    std::lock_guard lock(m_mutex);
    if (m_requested.load(std::memory_order_relaxed)) return false;
    callback.m_next = m_head;
    callback.m_prev = nullptr;
    if (m_head) m_head->m_prev = &callback;
    m_head = &callback;
    callback.m_linked = true;
    return true;
}

void StopState::Remove(StopCallbackBase& callback) noexcept {
    std::unique_lock lock(m_mutex);
    if (callback.m_linked) {
        if (callback.m_prev) callback.m_prev->m_next = callback.m_next;
        if (callback.m_next) callback.m_next->m_prev = callback.m_prev;
        if (m_head == &callback) m_head = callback.m_next;
        callback.m_linked = false;
        return;
    }
    if (m_running != &callback) return;  // it has run, or never will
    // Waiting here would deadlock, since this thread is the one running it.
    if (m_requester == std::this_thread::get_id()) {
        // Destroyed from within its own run: the request must not touch it.
        *callback.m_destroyed = true;
        return;
    }
    m_ran.wait(lock, [&] { return m_running != &callback; });
}

}  // namespace qv::detail
