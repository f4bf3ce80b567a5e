// Which units a command may touch: by node, by USB port (or hub) and by
// serial number. An interface outside the selection is never opened.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "device/hid_seam.h"

namespace qv::cli {

struct UnitSelection {
    std::string device;  // a node; empty: any
    std::string port;    // a port path or hub pattern (PortMatches); empty: any
    std::string serial;  // empty: any

    static UnitSelection From(const Options& options) {
        return {options.device, options.port, options.serial};
    }
    // Every criterion given holds. The unit's ids are not looked at here.
    bool Matches(const HidInterfaceInfo& info) const;
    // " at /dev/hidraw3", " at port 1-3.*", " with serial QV0042", or ""
    // when nothing narrows it: what follows "no Quorvel unit".
    std::string Described() const;
};

// The interfaces with the unit's ids that the selection takes, in discovery
// order. Listing them opens nothing.
std::vector<HidInterfaceInfo> SelectedUnits(HidBus& bus, const UnitSelection& selection);

}  // namespace qv::cli
