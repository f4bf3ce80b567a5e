// A simulated set of HID interfaces: simulated units and decoys (interfaces
// of other devices), reached through the same seam as hidapi, and the hotplug
// events they raise as they come and go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/hid_seam.h"
#include "device/hotplug.h"
#include "sim/sim_hotplug.h"
#include "sim/simulated_unit.h"

namespace qv::sim {

class SimBus final : public HidBus, public HotplugSource {
public:
    SimBus();
    ~SimBus() override;
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // An interface with `unit` behind it; it is listed while the unit is
    // plugged. Without a unit it is a decoy: always listed, and a port opened
    // on it fails every exchange.
    // Several units may be added at one path: the node serves whichever of
    // them is plugged in, as a reused node number does.
    // `port` and `serial` are what the bus reports of where it sits and
    // which it is (HidInterfaceInfo).
    void Add(const std::string& path, std::uint16_t vendorId, std::uint16_t productId,
             std::shared_ptr<SimulatedUnit> unit = nullptr, std::string port = {},
             std::string serial = {});
    // Opening that interface fails, as for a node the user may not access.
    void SetOpenFails(const std::string& path, bool fails);
    // How often Open() was called for that interface.
    std::size_t OpenCount(const std::string& path) const;

    // A bus with two decoys (another device, then the unit's vendor with
    // another product) listed before one Quorvel unit, on ports 1-1, 1-2
    // and 1-3; the unit's serial is "SIM-" and the unit's Serial().
    static std::shared_ptr<SimBus> WithUnit(std::shared_ptr<SimulatedUnit> unit);

    // In node order. A unit's instance changes every time it is plugged in.
    std::vector<HidInterfaceInfo> Enumerate() override;
    // One port at a time per interface, as a program's exclusive open: a
    // second open while a port on the same plugging lives is refused as
    // busy. A unit plugged in again is a new device, free to open.
    using HidBus::Open;
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override;
    bool IsSimulated() const override { return true; }

    // An interface coming or going (a unit plugged or pulled, an interface
    // added) raises an add or a remove within kPresencePollMs, as udev would.
    HotplugSubscription Subscribe(Listener listener) override;

private:
    // Which plugging of the interface a live port holds: its generation
    // plus one, 0 while none. Shared with the port, which lets go as it
    // ends.
    using Holder = std::shared_ptr<std::atomic<std::uint64_t>>;
    struct Entry {
        HidInterfaceInfo info;
        std::shared_ptr<SimulatedUnit> unit;
        bool openFails = false;
        std::size_t opens = 0;
        Holder holder = std::make_shared<std::atomic<std::uint64_t>>(0);
    };
    Entry* FindLocked(const std::string& path);
    Entry* FindPresentLocked(const std::string& path);
    std::unique_ptr<HidPort> OpenEntry(const std::string& path, OpenFailure& why);

    std::vector<SimPresence> Presence() const;

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    // Last: its watcher reads the entries, so it ends before they go.
    SimHotplug m_hotplug;
};

}  // namespace qv::sim
