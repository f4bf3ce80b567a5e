/*
 * Checks, row by row, how PortPathIn finds the USB port above an interface's sysfs path and how
 * PortMatches tests a port against a configured pattern; each failure prints its input.
 */
#include "device/port_path.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The expected port is the deepest bus-port segment, so '1-3.4.1' wins over its hubs, while 'usb1'
// alone or a malformed segment gives an empty port.
TEST(PortPath, IsTheUsbDeviceAnInterfaceBelongsTo) {
    const struct {
        const char* sysfs;
        const char* port;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3.2/1-3.2:1.0/0003:0079:1836.000A",
         "1-3.2"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/0003:0079:1836.0001", "3-1"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3.4/1-3.4.1/1-3.4.1:1.2/x", "1-3.4.1"},
        // No USB device above it: a device behind uhid, or Bluetooth.
        {"/sys/devices/virtual/misc/uhid/0003:0079:1836.0004", ""},
        {"/sys/devices/platform/qv/usb1/0003:0079:1836.0004", ""},
        {"", ""},
        {"1-", ""},
        {"-1/1.2", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PortPathIn(c.sysfs), c.port) << c.sysfs;
}

// A trailing '.*' matches only ports strictly below that hub: '1-3.*' takes '1-3.4.1' but neither
// '1-3' itself nor '1-30.1', and an empty side never matches.
TEST(PortPath, APatternNamesOnePortOrEveryPortBelowAHub) {
    const struct {
        const char* pattern;
        const char* port;
        bool matches;
    } cases[] = {
        {"1-3.2", "1-3.2", true},   {"1-3.2", "1-3.20", false},
        {"1-3.2", "1-3", false},    {"1-3.*", "1-3.2", true},
        {"1-3.*", "1-3.4.1", true}, {"1-3.*", "1-3", false},
        {"1-3.*", "1-30.1", false}, {"1-3.*", "1-4.1", false},
        {"1-3.2", "", false},       {"", "1-3.2", false},
        {".*", "1-3", false},       {"Port_#0002.Hub_#0003", "Port_#0002.Hub_#0003", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PortMatches(c.pattern, c.port), c.matches) << c.pattern << " " << c.port;
    }
}

}  // namespace
}  // namespace qv
