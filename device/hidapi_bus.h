// The HID seam on hidapi's hidraw backend: the real hardware path on Linux.
#pragma once

#include "device/hid_seam.h"

namespace qv {

class HidapiBus final : public HidBus {
public:
    HidapiBus();
    ~HidapiBus() override;
    HidapiBus(const HidapiBus&) = delete;
    HidapiBus& operator=(const HidapiBus&) = delete;

    std::vector<HidInterfaceInfo> Enumerate() override;
    std::unique_ptr<HidPort> Open(const std::string& path) override;
};

}  // namespace qv
