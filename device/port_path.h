// Units picked by where they sit: a port path, or every port below a hub.
#pragma once

#include <string>

namespace qv {

// True when `port` is what `pattern` names: the same port path, or, for a
// pattern ending in ".*" ("1-3.*"), any port below that hub ("1-3.2",
// "1-3.4.1"), though not the hub itself. Empty ports match nothing.
bool PortMatches(const std::string& pattern, const std::string& port);

// The USB port path in a sysfs device path: the last component that names a
// USB device by its ports ("1-3.2" in ".../usb1/1-3/1-3.2/1-3.2:1.0/..."),
// which is the device the interface belongs to. Empty when there is none.
std::string PortPathIn(const std::string& sysfsPath);

}  // namespace qv
