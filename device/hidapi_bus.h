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

    using HidBus::Open;
    std::vector<HidInterfaceInfo> Enumerate() override;
    // Takes an exclusive lock (flock) on the node before hidapi opens it.
    // Other programs see the node as busy while the port lives.
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override;

private:
    // hidapi keeps the error text of enumerating and opening in one
    // process-wide place; links on several threads take turns here.
    std::mutex m_mutex;
};

}  // namespace qv
