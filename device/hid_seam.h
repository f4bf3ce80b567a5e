// The seam between the device link and whatever carries reports to a unit:
// hidapi's hidraw backend for real hardware, the simulated unit in tests and
// the demo. Everything above this seam is the same for both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_report.h"
#include "device/stop.h"

namespace qv {

struct HidInterfaceInfo {
    std::string path;  // what Open() takes
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    // Tells the device now behind `path` from one that shows up there later.
    // Node numbers are reused: a unit pulled and another (or the same one)
    // plugged in may get the same path, but never the same instance. Empty
    // when the bus cannot tell; two empty instances never count as the same.
    std::string instance;
    // Where the device sits on the USB bus: the chain of ports from the root
    // hub as sysfs names it ("1-3.2"), or on Windows the location the device
    // reports ("Port_#0002.Hub_#0003"). Empty where the bus cannot tell (a
    // device on no USB port). A bench finds a unit by it.
    std::string port;
    // The device's USB serial number; empty when it has none.
    std::string serial;
};

// The same interface, and the same device behind it.
inline bool SameInterface(const HidInterfaceInfo& a, const HidInterfaceInfo& b) {
    return !a.instance.empty() && a.path == b.path && a.instance == b.instance &&
           a.vendorId == b.vendorId && a.productId == b.productId;
}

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
                            StopToken stop) = 0;

    // Drops the input reports that have arrived and not been read, and
    // returns at once: what came before a request cannot be its answer.
    // Returns how many were dropped, where the transport can tell (0 where
    // it cannot).
    virtual std::size_t DiscardInput() = 0;

    // After a Read that failed on an answer shorter than a report: how many
    // payload bytes that answer had. 0 after any other read, and where the
    // transport cannot tell.
    virtual std::size_t ShortAnswerLength() const { return 0; }
};

// Why an interface could not be opened.
enum class OpenFailure {
    kNone,      // it was opened
    kGone,      // nothing is at that path (any more)
    kNoAccess,  // the system refuses this user access to it
    kBusy,      // another program holds it open
};

// How every face says kBusy.
inline constexpr const char* kInUseText = "in use by another program";

// Whether an interface that is still listed may open a moment later: udev
// gives the user access to a node a moment after the kernel has made it,
// and another program (a window, a second command line) lets go of a unit
// it held. Every wait for a unit to become openable goes by this.
inline bool MayOpenLater(OpenFailure why) {
    return why == OpenFailure::kNoAccess || why == OpenFailure::kBusy;
}

// The HID interfaces present on the machine.
class HidBus {
public:
    virtual ~HidBus() = default;

    // Every present interface, in an order that is stable while the set of
    // interfaces does not change.
    virtual std::vector<HidInterfaceInfo> Enumerate() = 0;

    // Opens one interface for reading and writing, and for this program
    // alone: while the port lives, no other program that opens the unit
    // this way gets it, so no foreign request can land between two of ours
    // and no other reader can take our answers. Null when it cannot be
    // opened; `why`, where given, then says why.
    virtual std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) = 0;
    std::unique_ptr<HidPort> Open(const std::string& path) { return Open(path, nullptr); }

    // True only for a bus of simulated units. Anything else may reach real
    // hardware and is treated as such.
    virtual bool IsSimulated() const { return false; }
};

}  // namespace qv
