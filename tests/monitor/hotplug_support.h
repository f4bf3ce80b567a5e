// Listening in on a hotplug source from a test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "device/hotplug.h"

namespace qv::test {

inline const char* ActionName(HotplugAction action) {
    return action == HotplugAction::kAdd ? "add" : "remove";
}

// "add /dev/hidraw2 0079:1836", "remove /dev/hidraw2".
inline std::string Describe(const HotplugEvent& e) {
    std::string text = std::string(ActionName(e.action)) + " " + e.path;
    if (e.action == HotplugAction::kAdd) {
        char ids[16];
        std::snprintf(ids, sizeof ids, " %04x:%04x", e.vendorId, e.productId);
        text += ids;
    }
    return text;
}

// Records every event of a source. Listeners are called in the order they
// subscribed, so one subscribed after a monitor started hears each event
// after the monitor has taken it in.
class HeardEvents {
public:
    explicit HeardEvents(HotplugSource& source)
        : m_subscription(source.Subscribe([this](const HotplugEvent& e) {
              {
                  std::lock_guard lock(m_mutex);
                  m_heard.push_back(Describe(e));
              }
              m_changed.notify_all();
          })) {}
    ~HeardEvents() { m_subscription.Cancel(); }

    // Blocks (in real time, a few seconds at most) until `count` events have
    // been heard in all; returns them.
    std::vector<std::string> Await(std::size_t count) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, kPatience, [&] { return m_heard.size() >= count; })) {
            ADD_FAILURE() << "only " << m_heard.size() << " of " << count << " events came";
        }
        return m_heard;
    }

    // Blocks until `event` (as Describe() puts it) has been heard.
    bool AwaitEvent(const std::string& event) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kPatience, [&] {
            for (const std::string& e : m_heard) {
                if (e == event) return true;
            }
            return false;
        });
    }

    std::vector<std::string> Heard() const {
        std::lock_guard lock(m_mutex);
        return m_heard;
    }

    static constexpr std::chrono::seconds kPatience{5};

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_heard;
    HotplugSubscription m_subscription;  // last: it ends before the rest goes
};

// A source that takes subscriptions and never sends anything: udev where no
// event can reach the program.
class SilentSource final : public HotplugSource {
public:
    HotplugSubscription Subscribe(Listener) override { return HotplugSubscription(); }
};

}  // namespace qv::test
