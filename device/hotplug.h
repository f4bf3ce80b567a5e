// The seam beside the HID bus that tells when HID interfaces come and go:
// udev's monitor for the machine, the simulated bus in tests and the demo.
// Events only say that something may have changed; the bus stays the one
// source of truth, so a listener that misses an event, or gets none at all,
// still finds everything by walking the bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device/stop.h"

namespace qv {

enum class HotplugAction { kAdd, kRemove };

struct HotplugEvent {
    HotplugAction action = HotplugAction::kAdd;
    std::string path;  // the node, as HidBus::Enumerate() lists it
    // The ids of the device behind the node; 0 when unknown, as for every
    // removal (the device's description is gone by then).
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// An interface with the unit's vendor and product ids has been added.
bool IsUnitArrival(const HotplugEvent& event);

// Ends a subscription when destroyed (or on Cancel()); once that has
// returned, its listener is never called again. Never destroyed from inside
// its own listener.
class HotplugSubscription {
public:
    HotplugSubscription() = default;
    explicit HotplugSubscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    HotplugSubscription(HotplugSubscription&& other) noexcept;
    HotplugSubscription& operator=(HotplugSubscription&& other) noexcept;
    HotplugSubscription(const HotplugSubscription&) = delete;
    HotplugSubscription& operator=(const HotplugSubscription&) = delete;
    ~HotplugSubscription() { Cancel(); }
    void Cancel();

private:
    std::function<void()> m_cancel;
};

class HotplugSource {
public:
    // Called on a thread of the source, one event at a time. It must return
    // quickly and must not subscribe or cancel from inside.
    using Listener = std::function<void(const HotplugEvent&)>;

    virtual ~HotplugSource() = default;

    // Every event from now on goes to `listener` until the subscription
    // ends. A source that cannot deliver events (no udev, no netlink) takes
    // the subscription and stays silent. Safe from any thread.
    [[nodiscard]] virtual HotplugSubscription Subscribe(Listener listener) = 0;
};

// The listeners of one source, for its implementations. A subscription may
// outlive the source.
class HotplugListeners {
public:
    HotplugListeners();
    HotplugSubscription Add(HotplugSource::Listener listener);
    // Calls every listener in turn, in the order they subscribed, on the
    // calling thread.
    void Deliver(const HotplugEvent& event);

private:
    struct Shared {
        std::mutex mutex;  // held while a listener runs, so a cancel waits for it
        std::map<std::uint64_t, HotplugSource::Listener> listeners;
        std::uint64_t next = 0;
    };
    std::shared_ptr<Shared> m_shared;
};

enum class ArrivalWait {
    kArrived,   // a unit was added
    kTimedOut,  // the deadline passed first
    kStopped,   // the stop request came first
};

// Waits for a unit to arrive, without a device monitor: a command line's
// wait for a unit to be plugged in. It listens from its construction on, so
// an arrival between a look at the bus and the wait is not lost.
class UnitArrivalWait {
public:
    // With a `path`, only an arrival at that node counts. `removalsToo`:
    // any interface's removal ends the wait as well, for a caller that
    // keeps track of what has left the bus.
    explicit UnitArrivalWait(HotplugSource& source, std::string path = {},
                             bool removalsToo = false);
    UnitArrivalWait(const UnitArrivalWait&) = delete;
    UnitArrivalWait& operator=(const UnitArrivalWait&) = delete;

    // Returns kArrived at once when a unit arrived since construction or
    // since the previous kArrived; otherwise blocks until one does, until
    // `deadline`, or until `stop` is requested. Without events from the
    // source it runs to the deadline (or the stop).
    ArrivalWait WaitUntil(std::chrono::steady_clock::time_point deadline, StopToken stop = {});

private:
    struct Shared {
        std::mutex mutex;
        StopCondition arrived;
        bool pending = false;
    };
    const std::string m_path;
    const std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    HotplugSubscription m_subscription;
};

}  // namespace qv
