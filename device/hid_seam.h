// The seam between the device link and whatever carries reports to a unit:
// hidapi's hidraw backend for real hardware, the simulated unit in tests and
// the demo. Everything above this seam is the same for both.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "device/hid_report.h"

namespace qv {

struct HidInterfaceInfo {
    std::string path;  // what Open() takes
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

enum class ReadResult {
    kAnswered,  // one input report arrived
    kTimedOut,  // the deadline passed without one
    kFailed,    // the transport reported an error (the unit is gone, say)
    kStopped,   // a stop request ended the wait
};

// An open HID interface.
class HidPort {
public:
    virtual ~HidPort() = default;

    // Writes one 65-byte output report, report id first. True on success.
    virtual bool Write(const HidReport& report) = 0;

    // Reads one input report into `report` (report id in byte 0, payload in
    // 1..64). Returns at the latest at `deadline`, and within 50 ms once
    // `stop` is requested. On anything but kAnswered `report` is unchanged.
    virtual ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                            std::stop_token stop) = 0;
};

// The HID interfaces present on the machine.
class HidBus {
public:
    virtual ~HidBus() = default;

    // Every present interface, in an order that is stable while the set of
    // interfaces does not change.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;

    // Opens one interface for reading and writing; null when it cannot be
    // opened (gone, access denied).
    virtual std::unique_ptr<HidPort> Open(const std::string& path) = 0;
};

}  // namespace qv
