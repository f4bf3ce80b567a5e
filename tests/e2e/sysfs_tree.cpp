#include "tests/e2e/sysfs_tree.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;

// Every interface hangs below one made-up platform device, so removing an
// interface never touches another one's folders.
constexpr const char* kDevicesDir = "devices/platform/qv-e2e";
constexpr int kBusUsb = 0x0003;

bool WriteFile(const fs::path& path, const std::string& text, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) error = "cannot write " + path.string();
    return static_cast<bool>(out);
}

// The kernel names a HID device bus:vendor:product.instance, the instance
// counting up with every HID device it creates: a node number used again
// never comes with the same name.
std::string HidDeviceName(std::uint16_t vendorId, std::uint16_t productId) {
    static std::atomic<unsigned> created{0};
    char name[32];
    std::snprintf(name, sizeof name, "%04X:%04X:%04X.%04X", kBusUsb, vendorId, productId,
                  ++created & 0xFFFFu);
    return name;
}

}  // namespace

std::string SysfsTree::ClassLink(int number) const {
    return m_root + "/class/hidraw/hidraw" + std::to_string(number);
}

std::string SysfsTree::HidParent(int number) const {
    // The parent's name carries the ids, which Remove() does not know, so
    // each interface gets its own folder named by its node number.
    return m_root + "/" + kDevicesDir + "/if" + std::to_string(number);
}

bool SysfsTree::Add(const HidrawEntry& e, std::string& error) const {
    const std::string node = "hidraw" + std::to_string(e.number);
    // The USB device's folder and its interface's, as in
    // ".../usb1/1-3/1-3.2/1-3.2:1.0/0003:0079:1836.0001" (the hub folders
    // between are left out: nothing reads them).
    fs::path usb = HidParent(e.number);
    if (!e.port.empty()) usb = usb / e.port / (e.port + ":1.0");
    const fs::path hid = usb / HidDeviceName(e.vendorId, e.productId);
    const fs::path raw = hid / "hidraw" / node;
    Remove(e.number);  // a replug announces the interface afresh
    std::error_code ec;
    fs::create_directories(raw, ec);
    if (!ec) fs::create_directories(m_root + "/class/hidraw", ec);
    if (ec) {
        error = "cannot create " + raw.string() + ": " + ec.message();
        return false;
    }

    char id[64];
    std::snprintf(id, sizeof id, "%04X:%08X:%08X", kBusUsb, e.vendorId, e.productId);
    char modalias[64];
    std::snprintf(modalias, sizeof modalias, "hid:b%04Xg0001v%08Xp%08X", kBusUsb, e.vendorId,
                  e.productId);
    // udev reads the subsystem from the last component of the link and the
    // ids and strings from the parent's uevent; hidapi drops an interface
    // whose parent lacks any of HID_ID, HID_NAME and HID_UNIQ. Link targets
    // may dangle.
    if (!WriteFile(hid / "uevent",
                   std::string("DRIVER=hid-generic\nHID_ID=") + id + "\nHID_NAME=" + e.name +
                       "\nHID_PHYS=usb-qv-e2e/input0\nHID_UNIQ=" + e.serial +
                       "\nMODALIAS=" + modalias + "\n",
                   error) ||
        !WriteFile(hid / "report_descriptor",
                   std::string(e.reportDescriptor.begin(), e.reportDescriptor.end()), error) ||
        !WriteFile(raw / "uevent",
                   "MAJOR=240\nMINOR=" + std::to_string(e.number) + "\nDEVNAME=" + node + "\n",
                   error)) {
        return false;
    }
    // Only the links' last component is read; the devices have no USB
    // parent that udev would find, as for a device behind uhid.
    fs::create_symlink(fs::relative(m_root + "/bus/hid", hid), hid / "subsystem", ec);
    if (!ec) {
        fs::create_symlink(fs::relative(m_root + "/class/hidraw", raw), raw / "subsystem", ec);
    }
    if (!ec) fs::create_symlink("../..", raw / "device", ec);
    if (!ec) {
        fs::create_symlink(fs::relative(raw, m_root + "/class/hidraw"), ClassLink(e.number), ec);
    }
    if (ec) {
        error = "cannot link " + raw.string() + ": " + ec.message();
        return false;
    }
    return true;
}

void SysfsTree::Remove(int number) const {
    std::error_code ec;
    fs::remove(ClassLink(number), ec);
    fs::remove_all(HidParent(number), ec);
}

}  // namespace qv::e2e
