// Units picked by where they sit: a port path, or every port below a hub.
#pragma once

#include <cstddef>
#include <string>

namespace qv {

// The longest port pattern taken: far above the longest port path a bus
// names (the kernel's are at most 20 characters, as are Windows'
// locations), and short enough to be shown whole in a message.
inline constexpr std::size_t kMostPortPatternChars = 64;

// What a port pattern looks like, for the message about one that is not.
inline constexpr const char* kPortPatternForm =
    "a port path is a bus number, a dash and port numbers joined by dots, as list shows it "
    "(1-3.2), or a hub's path and .* for every port below that hub (1-3.*); on Windows, the "
    "location list shows (Port_#0002.Hub_#0003)";

// True when `pattern` is something PortMatches can match: a port path
// ("1-3.2"), a hub's path and ".*" ("1-3.*"), or a location as Windows names
// it ("Port_#0002.Hub_#0003"), of at most kMostPortPatternChars.
bool IsPortPattern(const std::string& pattern);

// True when `port` is what `pattern` names: the same port path, or, for a
// pattern ending in ".*" ("1-3.*"), any port below that hub ("1-3.2",
// "1-3.4.1"), though not the hub itself. Empty ports match nothing.
bool PortMatches(const std::string& pattern, const std::string& port);

// The USB port path in a sysfs device path: the last component that names a
// USB device by its ports ("1-3.2" in ".../usb1/1-3/1-3.2/1-3.2:1.0/..."),
// which is the device the interface belongs to. Empty when there is none.
std::string PortPathIn(const std::string& sysfsPath);

}  // namespace qv
