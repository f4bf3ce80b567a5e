/*
 * Decides which enumerated HID interfaces a command may touch. Matches checks each non-empty
 * criterion of a UnitSelection against one interface, Described turns those criteria into the text
 * for a notice, and SelectedUnits keeps the interfaces that carry the unit's ids and pass Matches.
 */
#include "cli/unit_selection.h"

#include "device/device_link.h"
#include "device/port_path.h"

namespace qv::cli {

bool UnitSelection::Matches(const HidInterfaceInfo& info) const {
    if (!device.empty() && info.path != device) return false;
    if (!port.empty() && !PortMatches(port, info.port)) return false;
    // A unit without a serial number is not the one a serial names.
    if (!serial.empty() && info.serial != serial) return false;
    return true;
}

std::string UnitSelection::Described() const {
    std::string text;
    if (!device.empty()) text += " at " + device;
    // With both node and port given, the port follows as a clause: " at /dev/hidraw3, port 1-3".
    if (!port.empty()) text += (device.empty() ? " at port " : ", port ") + port;
    if (!serial.empty()) text += " with serial " + serial;
    return text;
}

std::vector<HidInterfaceInfo> SelectedUnits(HidBus& bus, const UnitSelection& selection) {
    std::vector<HidInterfaceInfo> found;
    for (HidInterfaceInfo& info : bus.Enumerate()) {
        if (HasUnitIds(info.vendorId, info.productId) && selection.Matches(info)) {
            found.push_back(std::move(info));
        }
    }
    return found;
}

}  // namespace qv::cli
