// The part of sysfs that udev and hidapi's hidraw backend read to list HID
// interfaces, written into a tmpfs that stands in for /sys. Only what those
// readers look at is there: the class link, the hidraw node's uevent and
// links, and the HID parent's uevent (with the ids) and report descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::e2e {

struct HidrawEntry {
    int number = 0;  // N of /dev/hidrawN
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string name;    // HID_NAME
    std::string serial;  // HID_UNIQ
    // The USB port path the interface's device sits at ("1-3.2"): the
    // folders it hangs below are named after it, as the kernel's are.
    std::string port;
    std::vector<std::uint8_t> reportDescriptor;
};

class SysfsTree {
public:
    explicit SysfsTree(std::string root = "/sys") : m_root(std::move(root)) {}

    // Makes the interface visible to the next enumeration. False with
    // `error` set when the tree could not be written.
    bool Add(const HidrawEntry& entry, std::string& error) const;
    // Makes it disappear, as the kernel does when the device leaves the bus.
    void Remove(int number) const;

    std::string ClassLink(int number) const;

private:
    std::string HidParent(int number) const;

    std::string m_root;
};

}  // namespace qv::e2e
