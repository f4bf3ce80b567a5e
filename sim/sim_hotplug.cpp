#include "sim/sim_hotplug.h"

#include <utility>

#include "device/stoppable_sleep.h"

namespace qv::sim {

SimHotplug::SimHotplug(Snapshot snapshot) : m_snapshot(std::move(snapshot)) {}

SimHotplug::~SimHotplug() {
    // Ends the watcher before the members it uses go.
    m_thread = {};
}

HotplugSubscription SimHotplug::Subscribe(Listener listener) {
    HotplugSubscription subscription = m_listeners.Add(std::move(listener));
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) {
        // The first look is taken here, not by the watcher, so that a change
        // right after this returns is already a change.
        for (SimPresence& p : m_snapshot()) m_seen[p.key] = std::move(p);
        m_thread = StopThread([this](StopToken stop) { Watch(stop); });
    }
    return subscription;
}

void SimHotplug::Watch(StopToken stop) {
    for (;;) {
        if (!SleepFor(kPresencePollMs, stop)) return;
        for (const HotplugEvent& event : Changes(m_snapshot())) m_listeners.Deliver(event);
    }
}

std::vector<HotplugEvent> SimHotplug::Changes(const std::vector<SimPresence>& now) {
    std::vector<HotplugEvent> removed, added;
    std::lock_guard lock(m_mutex);
    for (const SimPresence& p : now) {
        const auto seen = m_seen.find(p.key);
        const bool was = seen != m_seen.end() && seen->second.present;
        // Gone and back between two looks: it left, and something came.
        const bool replaced = was && p.present && seen->second.generation != p.generation;
        if (was && (!p.present || replaced)) {
            removed.push_back({HotplugAction::kRemove, p.path, 0, 0});
        }
        if (p.present && (!was || replaced)) {
            added.push_back({HotplugAction::kAdd, p.path, p.vendorId, p.productId});
        }
        m_seen[p.key] = p;
    }
    removed.insert(removed.end(), added.begin(), added.end());
    return removed;
}

}  // namespace qv::sim
