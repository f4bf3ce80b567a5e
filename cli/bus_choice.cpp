#include <string>

#include "cli/commands.h"
#include "device/device_link.h"
#ifdef _WIN32
#include "device/windows_hid_bus.h"
#else
#include "device/hidapi_bus.h"
#include "device/hotplug.h"
#include "device/udev_hotplug.h"
#endif
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "update/firmware_release.h"

namespace qv::cli {
namespace {

constexpr std::uint16_t kSimulatedType = 0x002C;
constexpr std::uint16_t kSimulatedVersion = 0x0110;  // older than the carried release

}  // namespace

std::shared_ptr<HidBus> MakeBus(const Options& options) {
#ifdef _WIN32
    if (options.simulatedUnits == 0) return std::make_shared<WindowsHidBus>();
#else
    if (options.simulatedUnits == 0) return std::make_shared<HidapiBus>();
#endif
    auto bus = std::make_shared<sim::SimBus>();
    for (int i = 0; i < options.simulatedUnits; ++i) {
        auto unit = std::make_shared<sim::SimulatedUnit>(kSimulatedType, kSimulatedVersion);
        unit->SetVersionAfterUpdate(kFileVersion);
        // At the pace of a real full-speed link, each unit on its own.
        unit->SetFrameTiming(true);
        // On one hub, as units on a bench are.
        const std::string serial = "SIM-" + std::to_string(unit->Serial());
        bus->Add("sim" + std::to_string(i), kTargetVendorId, kTargetProductId, std::move(unit),
                 "1-1." + std::to_string(i + 1), serial);
    }
    return bus;
}

// Windows has no hotplug source here: the wait walks the bus on its rhythm.
BusWait MakeBusWait([[maybe_unused]] const Options& options) {
#ifndef _WIN32
    if (options.simulatedUnits == 0 && options.replay.empty() && options.wait) {
        // udev's announcement of a unit ends a wait at once, after udev's
        // rules have given the user access to its node; the bus is still
        // walked on the wait's own rhythm where no announcement comes.
        std::shared_ptr<HotplugSource> source = MakeUdevHotplug();
        auto arrival = std::make_shared<UnitArrivalWait>(*source, options.device);
        return [source, arrival](std::chrono::milliseconds timeout, std::stop_token stop) {
            arrival->WaitUntil(std::chrono::steady_clock::now() + timeout, stop);
        };
    }
#endif
    return SleepingBusWait();
}

}  // namespace qv::cli
