#include "tests/e2e/hidraw_rig.h"

#include <unistd.h>

#include <cstdio>

#include "tests/e2e/sandbox.h"

namespace qv::e2e {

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

HidrawRig::HidrawRig()
    : m_bridge(std::make_unique<HidrawBridge>(BridgeMountDir(),
                                              [this](std::size_t node) { Withdraw(node); })) {
    m_error = m_bridge->Error();
}

HidrawRig::~HidrawRig() {
    m_bridge.reset();
    std::lock_guard lock(m_mutex);
    for (const auto& [number, e] : m_entries) {
        m_sysfs.Remove(number);
        unlink(DevPath(number).c_str());
    }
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
    if (!m_bridge->AddNode(std::move(node), e.node)) {
        m_error = "the bridge has stopped";
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        m_entries[number] = e;
    }
    Announce(e.sysfs);
    return m_error.empty();
}

void HidrawRig::Announce(const HidrawEntry& e) {
    std::string error;
    const std::string target = std::string(kBridgeDirName) + "/hidraw" + std::to_string(e.number);
    if (!m_sysfs.Add(e, error)) {
        m_error = error;
        return;
    }
    unlink(DevPath(e.number).c_str());
    if (symlink(target.c_str(), DevPath(e.number).c_str()) != 0) {
        m_error = "cannot create " + DevPath(e.number);
    }
}

void HidrawRig::Withdraw(std::size_t node) {
    // Runs on the bridge's thread: only tmpfs work, nothing that goes
    // through the bridge's own mount.
    std::lock_guard lock(m_mutex);
    for (const auto& [number, e] : m_entries) {
        if (e.node != node) continue;
        m_sysfs.Remove(number);
        unlink(DevPath(number).c_str());
    }
}

bool HidrawRig::Unplug(int number) {
    return m_bridge->Unplug(NodeOf(number));  // withdraws the entry through the handler
}

bool HidrawRig::Plug(int number) {
    Entry e;
    {
        std::lock_guard lock(m_mutex);
        e = m_entries.at(number);
    }
    if (!m_bridge->Plug(e.node)) return false;
    Announce(e.sysfs);
    return m_error.empty();
}

std::size_t HidrawRig::NodeOf(int number) {
    std::lock_guard lock(m_mutex);
    return m_entries.at(number).node;
}

std::size_t HidrawRig::OpenCount(int number) {
    return m_bridge->OpenCount(NodeOf(number));
}

std::size_t HidrawRig::ForeignWriteCount(int number) {
    return m_bridge->ForeignWriteCount(NodeOf(number));
}

}  // namespace qv::e2e
