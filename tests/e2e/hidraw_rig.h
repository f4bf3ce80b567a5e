// A set of hidraw interfaces inside the sandbox, as the kernel and udev
// would present them: each has a sysfs entry, a /dev/hidrawN node and,
// behind the node, the bridge to a simulated unit (or a decoy).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/simulated_unit.h"
#include "tests/e2e/hidraw_bridge.h"
#include "tests/e2e/sysfs_tree.h"

namespace qv::e2e {

// A vendor-defined collection with one 64-byte input and one 64-byte output
// report and no report ids: the shape of the unit's interface.
const std::vector<std::uint8_t>& UnitReportDescriptor();

// What one port of the program costs the node in opens: hidapi's own
// descriptor, and the one that holds the program's lock on the node.
inline constexpr std::size_t kOpensPerPort = 2;

class HidrawRig {
public:
    // Whose thread serves a node's reads and writes. One server for all
    // nodes is what most tests need; where units side by side must keep
    // their own pace, as units on their own USB ports do, each node gets a
    // server (and a mount) of its own.
    enum class Serving { kOneServer, kServerPerNode };

    explicit HidrawRig(Serving serving = Serving::kOneServer);
    ~HidrawRig();
    HidrawRig(const HidrawRig&) = delete;
    HidrawRig& operator=(const HidrawRig&) = delete;

    // Empty when the bridge is serving.
    const std::string& Error() const { return m_error; }

    static std::string DevPath(int number) { return "/dev/hidraw" + std::to_string(number); }

    // Announces /dev/hidraw<number> with those ids, backed by `unit`, or by
    // a decoy when it is null. False (see Error()) when that failed. It sits
    // at USB port `port` with serial number `serial`; by default at port
    // DefaultPort(number), with serial DefaultSerial(number).
    bool Add(int number, std::uint16_t vendorId, std::uint16_t productId,
             std::shared_ptr<sim::SimulatedUnit> unit = nullptr);
    bool Add(int number, std::uint16_t vendorId, std::uint16_t productId,
             std::shared_ptr<sim::SimulatedUnit> unit, std::string port, std::string serial);
    static std::string DefaultPort(int number) { return "1-" + std::to_string(number + 1); }
    static std::string DefaultSerial(int number) { return "QV-E2E-" + std::to_string(number); }
    // The interface leaves the bus and comes back, as a cable pulled and
    // plugged in again.
    bool Unplug(int number);
    bool Plug(int number);
    // How often the node was opened.
    std::size_t OpenCount(int number);
    // How many writes to the node were no report (HidrawBridge::ForeignWriteCount).
    std::size_t ForeignWriteCount(int number);
    // What the node's writers held as standard streams (HidrawBridge::WriterStreams).
    std::set<std::string> WriterStreams(int number);

private:
    struct Entry {
        HidrawEntry sysfs;
        HidrawBridge* bridge = nullptr;
        std::size_t node = 0;  // the node's index in its bridge
    };
    Entry EntryOf(int number);
    HidrawBridge* BridgeFor(int number);
    static std::string MountName(int number);
    void Announce(const HidrawEntry& e);
    // Removes what announces the entries `gone` picks.
    void Withdraw(const std::function<bool(const Entry&)>& gone);

    SysfsTree m_sysfs;
    std::string m_error;
    std::mutex m_mutex;  // m_entries: also used on the bridge's thread
    std::map<int, Entry> m_entries;
    const Serving m_serving;
    std::unique_ptr<HidrawBridge> m_bridge;  // kOneServer
    std::map<int, std::unique_ptr<HidrawBridge>> m_nodeBridges;  // kServerPerNode
};

}  // namespace qv::e2e
