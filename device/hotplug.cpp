/*
 * Keeps hotplug listeners for a source and waits for a unit to arrive. HotplugListeners stores
 * listeners in a map keyed by rising ids behind a shared, mutex-guarded block. Each subscription's
 * cancel closure holds only a weak pointer, so cancelling after the listeners are gone does
 * nothing. UnitArrivalWait subscribes when constructed; its listener sets a pending flag and
 * notifies, and WaitUntil consumes that flag.
 */
#include "device/hotplug.h"

#include <utility>

#include "device/device_link.h"

namespace qv {

bool IsUnitArrival(const HotplugEvent& event) {
    return event.action == HotplugAction::kAdd && HasUnitIds(event.vendorId, event.productId);
}

// The moved-from subscription holds no cancel, so its destructor ends nothing.
HotplugSubscription::HotplugSubscription(HotplugSubscription&& other) noexcept
    : m_cancel(std::exchange(other.m_cancel, nullptr)) {}

HotplugSubscription& HotplugSubscription::operator=(HotplugSubscription&& other) noexcept {
    if (this != &other) {
        // The subscription held before is ended first; otherwise its listener would stay
        // registered with nothing left able to remove it.
        Cancel();
        m_cancel = std::exchange(other.m_cancel, nullptr);
    }
    return *this;
}

void HotplugSubscription::Cancel() {
    // Taken out before it runs, so a later Cancel or the destructor calls it no second time.
    if (auto cancel = std::exchange(m_cancel, nullptr)) cancel();
}

HotplugListeners::HotplugListeners() : m_shared(std::make_shared<Shared>()) {}

HotplugSubscription HotplugListeners::Add(HotplugSource::Listener listener) {
    std::uint64_t id;
    {
        std::lock_guard lock(m_shared->mutex);
        // Ids start at 1 and only grow, so the map's order is the order of subscription.
        id = ++m_shared->next;
        m_shared->listeners.emplace(id, std::move(listener));
    }
    return HotplugSubscription([weak = std::weak_ptr<Shared>(m_shared), id] {
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->listeners.erase(id);
        }
    });
}

void HotplugListeners::Deliver(const HotplugEvent& event) {
    std::lock_guard lock(m_shared->mutex);
    // The mutex stays held across every listener, so a cancel blocks until a delivery in progress
    // ends; a listener that cancels itself would block on the mutex it already holds.
    for (const auto& [id, listener] : m_shared->listeners) listener(event);
}

UnitArrivalWait::UnitArrivalWait(HotplugSource& source, std::string path, bool removalsToo)
    : m_path(std::move(path)) {
    m_subscription =
        source.Subscribe([shared = m_shared, path = m_path, removalsToo](const HotplugEvent& e) {
            const bool removal = removalsToo && e.action == HotplugAction::kRemove;
            const bool arrival = IsUnitArrival(e) && (path.empty() || e.path == path);
            if (!removal && !arrival) return;
            {
                std::lock_guard lock(shared->mutex);
                shared->pending = true;
            }
            // Notified after the lock is released, so a woken waiter does not block on it at once.
            shared->arrived.notify_all();
        });
}

ArrivalWait UnitArrivalWait::WaitUntil(std::chrono::steady_clock::time_point deadline,
                                       StopToken stop) {
    std::unique_lock lock(m_shared->mutex);
    const bool arrived =
        m_shared->arrived.wait_until(lock, stop, deadline, [this] { return m_shared->pending; });
    if (!arrived) return stop.stop_requested() ? ArrivalWait::kStopped : ArrivalWait::kTimedOut;
    // Cleared here, so several arrivals before one wait count as a single kArrived.
    m_shared->pending = false;
    return ArrivalWait::kArrived;
}

}  // namespace qv
