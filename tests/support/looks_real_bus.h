// Simulated units behind a bus that does not say they are: to the program
// they may be real hardware, as the hidraw nodes of the end-to-end bridge
// are. The rules that keep the test image off real units apply to them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/hid_seam.h"

namespace qv::test {

class LooksRealBus final : public HidBus {
public:
    explicit LooksRealBus(std::shared_ptr<HidBus> bus) : m_bus(std::move(bus)) {}
    using HidBus::Open;
    std::vector<HidInterfaceInfo> Enumerate() override { return m_bus->Enumerate(); }
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override {
        return m_bus->Open(path, why);
    }

private:
    std::shared_ptr<HidBus> m_bus;
};

}  // namespace qv::test
