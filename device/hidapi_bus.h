// The HID seam on hidapi's hidraw backend: the real hardware path on Linux.
#pragma once

#include <mutex>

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

private:
    // hidapi keeps the error text of enumerating and opening in one
    // process-wide place; links on several threads take turns here.
    std::mutex m_mutex;
};

}  // namespace qv
