// The fixture of the virtual machine's tests: simulated units plugged as
// USB gadgets on the dummy host controller's two ports, pulled again at the
// end of each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sim/simulated_unit.h"
#include "tests/vm/usb_gadget.h"

namespace qv::vm {

inline constexpr int kPorts = 2;

class VmTest : public ::testing::Test {
protected:
    static std::shared_ptr<sim::SimulatedUnit> Unit(std::uint16_t type = 0x002C,
                                                    std::uint16_t version = 0x0110) {
        auto unit = std::make_shared<sim::SimulatedUnit>(type, version);
        unit->SetVersionAfterUpdate(0x0115);
        return unit;
    }

    // Makes the gadget on that port and plugs it in; null (and the test has
    // failed) when either did not work.
    UsbGadget* Plug(int port, const std::string& serial, std::shared_ptr<sim::SimulatedUnit> unit,
                    GadgetIds ids = {}) {
        gadgets[port] = std::make_unique<UsbGadget>(port, serial, std::move(unit), ids);
        if (!gadgets[port]->Error().empty() || !gadgets[port]->Plug()) {
            ADD_FAILURE() << "gadget on port " << port << ": " << gadgets[port]->Error();
            return nullptr;
        }
        return gadgets[port].get();
    }

    // One line of a sysfs attribute, as the kernel wrote it.
    static std::string Attribute(const std::string& dir, const char* name) {
        std::ifstream in(dir + "/" + name);
        std::string line;
        std::getline(in, line);
        return line;
    }
    // The USB port path of a gadget's device on the host side ("1-1").
    static std::string PortOf(const UsbGadget& gadget) {
        return std::filesystem::path(gadget.UsbDevice()).filename().string();
    }

    std::unique_ptr<UsbGadget> gadgets[kPorts];
};

}  // namespace qv::vm
