#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "device/device_link.h"
#include "device/hotplug.h"
#ifdef _WIN32
#include "device/windows_hid_bus.h"
#include "device/windows_hotplug.h"
#else
#include "device/hidapi_bus.h"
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

// A wait for a unit (--wait) and a station's wait between walks of the bus
// end at once when the system announces a unit (udev, once its rules have
// given the user access to the node; a device notification on Windows);
// a station's also when anything leaves. The bus is still walked on the
// wait's own rhythm, for whatever no announcement tells.
BusWait MakeBusWait(const Options& options, RemovedNodes* removed) {
    const bool station = options.command == Options::Command::kStation;
    if (options.simulatedUnits != 0 || !options.replay.empty() || (!options.wait && !station)) {
        return SleepingBusWait();
    }
#ifdef _WIN32
    std::shared_ptr<HotplugSource> source = MakeWindowsHotplug();
    // Its paths are SetupAPI's in lower case; a node given by hand need not
    // be, so every arrival ends the wait and the walk decides.
    const std::string path;
#else
    std::shared_ptr<HotplugSource> source = MakeUdevHotplug();
    const std::string path = options.device;
#endif
    if (station && removed != nullptr) {
        // Subscribed before the first walk, and before the wait: a source
        // tells its listeners in the order they subscribed, so a removal is
        // in this list by the time it wakes the wait. Told the other way
        // round, the walk the removal wakes could miss it, and its
        // plugging would leave only a walk later.
        struct Heard {
            std::mutex mutex;
            std::vector<std::string> nodes;
            HotplugSubscription subscription;
        };
        auto heard = std::make_shared<Heard>();
        heard->subscription = source->Subscribe([raw = heard.get()](const HotplugEvent& e) {
            if (e.action != HotplugAction::kRemove) return;
            std::lock_guard lock(raw->mutex);
            raw->nodes.push_back(e.path);
        });
        *removed = [source, heard] {
            std::lock_guard lock(heard->mutex);
            return std::exchange(heard->nodes, {});
        };
    }
    auto arrival = std::make_shared<UnitArrivalWait>(*source, path, /*removalsToo=*/station);
    return [source, arrival](std::chrono::milliseconds timeout, StopToken stop) {
        arrival->WaitUntil(std::chrono::steady_clock::now() + timeout, stop);
    };
}

}  // namespace qv::cli
