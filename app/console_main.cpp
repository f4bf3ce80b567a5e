/*
 * Finds a unit over the HID bus while holding the link's Acquire() result, then prints its kind
 * and firmware version; the exit status is 1 when no unit is found.
 */
#include <cstdio>
#include <memory>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "device/standard_streams.h"

int main() {
    qv::EnsureStandardStreams();
    qv::DeviceLink link(std::make_shared<qv::HidapiBus>());
    auto lock = link.Acquire();
    if (!link.FindDevice()) {
        std::puts("No Quorvel unit found.");
        return 1;
    }
    const bool known = link.IdentifyDevice() == 1;
    const unsigned v = link.DeviceVersion();
    // The high byte prints as plain hex and the low byte as two hex digits, so 0x0110 prints
    // V1.10.
    std::printf("%s, firmware V%X.%02X\n", known ? "Quorvel Update" : "Unknown device !", v >> 8,
                v & 0xFF);
    return 0;
}
