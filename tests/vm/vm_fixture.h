// The fixture of the virtual machine's tests: simulated units plugged as
// USB gadgets on the dummy host controller's two ports, pulled again at the
// end of each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sim/simulated_unit.h"
#include "tests/vm/usb_gadget.h"
#include "update/firmware_release.h"

namespace qv::vm {

inline constexpr int kPorts = 2;

// Whether the unit's flash holds the carried release: every main page
// committed with the image's bytes, every trailer page programmed with its.
inline ::testing::AssertionResult HoldsTheRelease(const sim::SimulatedUnit& unit) {
    for (std::size_t page = 0; page < kMainPageCount; ++page) {
        const auto flash = unit.FlashPage(page);
        if (!unit.PageCommitted(page) ||
            !std::equal(flash.begin(), flash.end(), FirmwareImage.begin() + ImageOffset(page, 0))) {
            return ::testing::AssertionFailure() << "main page " << page << " differs";
        }
    }
    for (std::size_t t = 0; t < kTrailerPageCount; ++t) {
        const auto flash = unit.FlashPage(sim::kTrailerRegionFirstPage + t);
        if (!std::equal(flash.begin(), flash.end(), FirmwareImage.begin() + ImageOffset(t, 0))) {
            return ::testing::AssertionFailure() << "trailer page " << t << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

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
