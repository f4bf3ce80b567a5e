// Test doubles for the device monitor: a clock that runs on virtual time and
// lets the test step the monitor pass by pass, and a view that records the
// monitor's calls. Both write into one journal, so a test sees the waits and
// the window updates in the order they happened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/stop.h"
#include "ui/monitor_clock.h"
#include "ui/monitor_view.h"

namespace qv::test {

using namespace std::chrono_literals;

class Journal {
public:
    void Add(std::string entry) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // The entries added since the last call.
    std::vector<std::string> TakeNew() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> fresh(m_entries.begin() + static_cast<long>(m_taken),
                                       m_entries.end());
        m_taken = m_entries.size();
        return fresh;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
    std::size_t m_taken = 0;
};

// Each WaitFor blocks until the test releases it; virtual time then moves on
// by the wait's duration. While the monitor sits in a wait, the pass before
// it is complete, so the test can look at everything that pass did.
class StepClock final : public MonitorClock {
public:
    explicit StepClock(Journal& journal) : m_journal(journal) {}

    bool WaitFor(std::chrono::milliseconds duration, qv::StopToken stop) override {
        std::unique_lock lock(m_mutex);
        m_journal.Add("wait " + std::to_string(duration.count()));
        m_lastStop = stop;
        const std::uint64_t ticket = ++m_entered;
        m_waiting = duration;
        m_changed.notify_all();
        const bool released = m_changed.wait(lock, stop, [&] { return m_released >= ticket; });
        m_waiting = 0ms;
        if (!released) return false;
        m_now += duration;
        return true;
    }

    // Blocks (in real time, at most a few seconds) until the monitor is in a
    // wait it has not been released from; returns that wait's duration.
    std::chrono::milliseconds AwaitWait() {
        std::unique_lock lock(m_mutex);
        const bool inWait = m_changed.wait_for(
            lock, kPatience, [&] { return m_entered > m_released && m_waiting > 0ms; });
        if (!inWait) {
            ADD_FAILURE() << "the monitor never reached its next wait";
            return 0ms;
        }
        return m_waiting;
    }

    // How many waits the monitor has begun.
    std::uint64_t Waits() const {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }

    // Like AwaitWait(), for a wait begun after the first `waits`: one that
    // follows waits the test did not release (an event ended them).
    std::chrono::milliseconds AwaitWaitAfter(std::uint64_t waits) {
        std::unique_lock lock(m_mutex);
        const bool inWait = m_changed.wait_for(lock, kPatience, [&] {
            return m_entered > waits && m_entered > m_released && m_waiting > 0ms;
        });
        if (!inWait) {
            ADD_FAILURE() << "the monitor never reached wait number " << waits + 1;
            return 0ms;
        }
        return m_waiting;
    }

    // Lets the current wait end and returns without waiting for the pass.
    void Release() {
        AwaitWait();
        std::lock_guard lock(m_mutex);
        m_released = m_entered;
        m_changed.notify_all();
    }

    // Runs one pass: ends the current wait and returns the duration of the
    // next one, once the monitor has done the pass's work and waits again.
    std::chrono::milliseconds Pass() {
        Release();
        return AwaitWait();
    }

    std::chrono::milliseconds Now() const {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    // The token handed to the monitor's latest wait: a stop, or an event
    // that ends the wait early, requests it.
    qv::StopToken LastStop() const {
        std::lock_guard lock(m_mutex);
        return m_lastStop;
    }

    static constexpr std::chrono::seconds kPatience{5};

private:
    Journal& m_journal;
    mutable std::mutex m_mutex;
    qv::StopCondition m_changed;
    std::uint64_t m_entered = 0;
    std::uint64_t m_released = 0;
    std::chrono::milliseconds m_waiting{0};
    std::chrono::milliseconds m_now{0};
    qv::StopToken m_lastStop;
};

// Records every call, and the window state they add up to. A hook, when set,
// runs at the start of each call on the monitor's thread.
class RecordingMonitorView final : public MonitorView {
public:
    explicit RecordingMonitorView(Journal& journal) : m_journal(journal) {}

    struct State {
        std::string device;
        std::string version;
        bool updateEnabled = false;
        int progress = -1;  // never set
    };

    void SetDeviceText(const std::string& text) override {
        Hook("device", text);
        std::lock_guard lock(m_mutex);
        m_state.device = text;
    }
    void SetDeviceVersionText(const std::string& text) override {
        Hook("version", text);
        std::lock_guard lock(m_mutex);
        m_state.version = text;
    }
    void EnableUpdate(bool enabled) override {
        Hook("update", enabled ? "on" : "off");
        std::lock_guard lock(m_mutex);
        m_state.updateEnabled = enabled;
    }
    void SetProgressPos(int pos) override {
        Hook("progress", std::to_string(pos));
        std::lock_guard lock(m_mutex);
        m_state.progress = pos;
    }

    State Current() const {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

    void SetHook(std::function<void(const std::string& entry)> hook) {
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }

private:
    void Hook(const char* what, const std::string& value) {
        const std::string entry = std::string(what) + ": " + value;
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(m_mutex);
            hook = m_hook;
        }
        if (hook) hook(entry);
        m_journal.Add(entry);
    }

    Journal& m_journal;
    mutable std::mutex m_mutex;
    State m_state;
    std::function<void(const std::string&)> m_hook;
};

// Polls `done` in real time until it holds or a few seconds have passed.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace qv::test
