/*
 * Builds the sandbox's hidraw interfaces. Add fills a sysfs entry, hands the unit to a bridge
 * chosen by BridgeFor, records the Entry under m_mutex, and Announce writes the sysfs entry and a
 * /dev symlink into the bridge's mount. When a unit leaves the bus, the bridge's GoneHandler calls
 * Withdraw on the bridge's thread, so m_entries is the only state shared across threads. Plug
 * announces the entry again. A failure stays in m_error, and every later Add then returns false.
 */
#include "tests/e2e/hidraw_rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tests/e2e/sandbox.h"

namespace qv::e2e {

// Every node gets this same descriptor, decoys included, both in sysfs and in the bridge's answer
// to the descriptor ioctls.
const std::vector<std::uint8_t>& UnitReportDescriptor() {
    static const std::vector<std::uint8_t> descriptor{
        0x06, 0x00, 0xFF,  // usage page: vendor defined
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection: application
        0x15, 0x00,        //   logical minimum 0
        0x26, 0xFF, 0x00,  //   logical maximum 255
        0x75, 0x08,        //   report size: 8 bits
        0x95, 0x40,        //   report count: 64
        0x09, 0x01,        //   usage 1
        0x81, 0x02,        //   input: data, variable, absolute
        0x95, 0x40,        //   report count: 64
        0x09, 0x01,        //   usage 1
        0x91, 0x02,        //   output: data, variable, absolute
        0xC0,              // end collection
    };
    return descriptor;
}

HidrawRig::HidrawRig(Serving serving) : m_serving(serving) {
    // With kServerPerNode no bridge is made here; BridgeFor makes one for each node.
    if (m_serving != Serving::kOneServer) return;
    m_bridge = std::make_unique<HidrawBridge>(BridgeMountDir(), [this](std::size_t node) {
        // Here the bridge's node index matches Entry::node, because all nodes share this one
        // bridge.
        Withdraw([node](const Entry& e) { return e.node == node; });
    });
    m_error = m_bridge->Error();
}

HidrawRig::~HidrawRig() {
    // The bridges are destroyed before their mount directories are removed, because rmdir fails on
    // a directory that still has a mount on it.
    m_bridge.reset();
    for (auto& [number, bridge] : m_nodeBridges) {
        bridge.reset();
        rmdir(("/dev/" + MountName(number)).c_str());
    }
    std::lock_guard lock(m_mutex);
    for (const auto& [number, e] : m_entries) {
        m_sysfs.Remove(number);
        unlink(DevPath(number).c_str());
    }
}

std::string HidrawRig::MountName(int number) {
    return std::string(kBridgeDirName) + "-" + std::to_string(number);
}

// The bridge that is to serve node `number`: the one server, or a new one
// of the node's own in a mount of its own.
HidrawBridge* HidrawRig::BridgeFor(int number) {
    if (m_serving == Serving::kOneServer) return m_bridge.get();
    const std::string dir = "/dev/" + MountName(number);
    // Erasing the old bridge first takes its mount down, so the directory can be removed and made
    // again.
    m_nodeBridges.erase(number);  // added again: its old server goes first
    rmdir(dir.c_str());
    if (mkdir(dir.c_str(), 0755) != 0) {
        m_error = "cannot create " + dir;
        return nullptr;
    }
    auto bridge = std::make_unique<HidrawBridge>(dir, [this, number](std::size_t) {
        // This bridge serves only this node, so entries are matched by number and the handler's
        // index is ignored.
        Withdraw([number](const Entry& e) { return e.sysfs.number == number; });
    });
    if (!bridge->Error().empty()) {
        m_error = bridge->Error();
        return nullptr;
    }
    HidrawBridge* raw = bridge.get();
    m_nodeBridges[number] = std::move(bridge);
    return raw;
}

bool HidrawRig::Add(int number, std::uint16_t vendorId, std::uint16_t productId,
                    std::shared_ptr<sim::SimulatedUnit> unit) {
    return Add(number, vendorId, productId, std::move(unit), DefaultPort(number),
               DefaultSerial(number));
}

bool HidrawRig::Add(int number, std::uint16_t vendorId, std::uint16_t productId,
                    std::shared_ptr<sim::SimulatedUnit> unit, std::string port,
                    std::string serial) {
    if (!m_error.empty()) return false;
    Entry e;
    e.sysfs.number = number;
    e.sysfs.vendorId = vendorId;
    e.sysfs.productId = productId;
    e.sysfs.name = unit ? "Quorvel unit (simulated)" : "Some other HID device";
    e.sysfs.serial = std::move(serial);
    e.sysfs.port = std::move(port);
    e.sysfs.reportDescriptor = UnitReportDescriptor();
    BridgeNode node{"hidraw" + std::to_string(number), vendorId, productId, std::move(unit),
                    e.sysfs.reportDescriptor};
    e.bridge = BridgeFor(number);
    if (e.bridge == nullptr) return false;
    if (!e.bridge->AddNode(std::move(node), e.node)) {
        m_error = "the bridge has stopped";
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        m_entries[number] = e;
    }
    Announce(e.sysfs);
    // Announce reports failure only through m_error, which was empty on entry.
    return m_error.empty();
}

void HidrawRig::Announce(const HidrawEntry& e) {
    std::string error;
    const std::string dir =
        m_serving == Serving::kOneServer ? std::string(kBridgeDirName) : MountName(e.number);
    const std::string target = dir + "/hidraw" + std::to_string(e.number);
    if (!m_sysfs.Add(e, error)) {
        m_error = error;
        return;
    }
    // symlink fails on an existing path, so the old link is removed first. This lets Plug, or a
    // second Add of the same number, make the link again.
    unlink(DevPath(e.number).c_str());
    if (symlink(target.c_str(), DevPath(e.number).c_str()) != 0) {
        m_error = "cannot create " + DevPath(e.number);
    }
}

void HidrawRig::Withdraw(const std::function<bool(const Entry&)>& gone) {
    // Runs on a bridge's thread: only tmpfs work, nothing that goes through
    // a bridge's own mount.
    std::lock_guard lock(m_mutex);
    for (const auto& [number, e] : m_entries) {
        if (!gone(e)) continue;
        // m_entries keeps the entry, so Plug can still find and announce it.
        m_sysfs.Remove(number);
        unlink(DevPath(number).c_str());
    }
}

bool HidrawRig::Unplug(int number) {
    // EntryOf returns a copy, so m_mutex is free during the bridge call. The bridge's handler
    // takes that lock in Withdraw while this thread waits. An unknown number throws
    // std::out_of_range from map::at.
    const Entry e = EntryOf(number);
    return e.bridge->Unplug(e.node);  // withdraws the entry through the handler
}

bool HidrawRig::Plug(int number) {
    const Entry e = EntryOf(number);
    if (!e.bridge->Plug(e.node)) return false;
    Announce(e.sysfs);
    return m_error.empty();
}

HidrawRig::Entry HidrawRig::EntryOf(int number) {
    std::lock_guard lock(m_mutex);
    return m_entries.at(number);
}

std::size_t HidrawRig::OpenCount(int number) {
    const Entry e = EntryOf(number);
    return e.bridge->OpenCount(e.node);
}

std::size_t HidrawRig::ForeignWriteCount(int number) {
    const Entry e = EntryOf(number);
    return e.bridge->ForeignWriteCount(e.node);
}

std::set<std::string> HidrawRig::WriterStreams(int number) {
    const Entry e = EntryOf(number);
    return e.bridge->WriterStreams(e.node);
}

}  // namespace qv::e2e
