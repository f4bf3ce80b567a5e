// The hotplug events of the simulated bus: what the kernel and udev would
// announce for its interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/hotplug.h"
#include "device/stop.h"

namespace qv::sim {

// How long the simulated bus takes to notice an interface that came or went:
// far below what a real unit takes to enumerate.
inline constexpr std::chrono::milliseconds kPresencePollMs{10};

// One interface of the bus as it stands.
struct SimPresence {
    std::size_t key = 0;  // tells the interfaces apart, also several at one node
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    bool present = false;
    std::uint64_t generation = 0;  // changes whenever it leaves the bus
};

// From the first subscription on, looks at the bus every kPresencePollMs and
// reports each interface that appeared or left since the last look, however
// that came about: a test or the demo's control window plugging a unit, or a
// unit vanishing by its fault plan. Removals are reported before additions, as a
// node serves a new unit only once the old one has gone.
class SimHotplug final : public HotplugSource {
public:
    using Snapshot = std::function<std::vector<SimPresence>()>;

    explicit SimHotplug(Snapshot snapshot);
    ~SimHotplug() override;
    SimHotplug(const SimHotplug&) = delete;
    SimHotplug& operator=(const SimHotplug&) = delete;

    // Changes from the moment this returns on are reported.
    HotplugSubscription Subscribe(Listener listener) override;

private:
    void Watch(StopToken stop);
    std::vector<HotplugEvent> Changes(const std::vector<SimPresence>& now);

    const Snapshot m_snapshot;
    HotplugListeners m_listeners;
    std::mutex m_mutex;
    std::map<std::size_t, SimPresence> m_seen;  // guarded by m_mutex
    StopThread m_thread;                        // started by the first subscription
};

}  // namespace qv::sim
