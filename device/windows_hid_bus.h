// The HID seam on Windows: SetupAPI lists the HID interfaces, the HID class
// driver tells their ids, and the unit is read and written as a file. Windows'
// own HID driver serves the unit; it needs no driver of its own.
#pragma once

#include "device/hid_seam.h"

namespace qv {

class WindowsHidBus final : public HidBus {
public:
    // The interfaces in the order SetupAPI lists them. Each is opened only to
    // ask for its ids, on a handle that can neither read nor write.
    std::vector<HidInterfaceInfo> Enumerate() override;
    using HidBus::Open;
    // Opens `path` for overlapped reading and writing: a read then has a
    // deadline and ends on a stop request. The handle shares no write
    // access, so a second program's open for writing is refused.
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override;
};

}  // namespace qv
