#include "app/sim_steering.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "device/hid_report.h"
#include "sim/simulated_unit.h"
#include "update/firmware_release.h"

namespace {

constexpr std::uint16_t kUnitTypeId = 0x002C;
// How often the vanish watch looks at the unit's trace. A page takes about
// 11 ms on the simulated link, so the unit vanishes within that page.
constexpr std::chrono::milliseconds kVanishPollMs{2};

}  // namespace

std::shared_ptr<qv::sim::SimulatedUnit> SimSteering::MakeDemoUnit() {
    auto unit = std::make_shared<qv::sim::SimulatedUnit>(kUnitTypeId, kDemoUnitVersion);
    unit->SetVersionAfterUpdate(qv::kFileVersion);
    unit->SetFrameTiming(true);
    unit->Unplug();
    return unit;
}

SimSteering::SimSteering(std::shared_ptr<qv::sim::SimulatedUnit> unit) : m_unit(std::move(unit)) {}

SimSteering::~SimSteering() = default;  // the watch thread is stopped and joined

void SimSteering::Plug() {
    m_unit->Plug();
}

void SimSteering::Unplug() {
    m_unit->Unplug();
}

void SimSteering::SetVersion(std::uint16_t version) {
    m_unit->SetVersion(version);
}

SimSteering::Point SimSteering::PlaceBeside(const Rect& mainWindow, int width, int height,
                                            const Rect& workArea) {
    const int areaRight = workArea.left + workArea.width;
    const int areaBottom = workArea.top + workArea.height;
    const int right = mainWindow.left + mainWindow.width + kWindowGapPx;
    const int left = mainWindow.left - kWindowGapPx - width;
    int x = right;
    if (right + width > areaRight) x = left >= workArea.left ? left : areaRight - width;
    x = std::max(workArea.left, std::min(x, areaRight - width));
    const int y = std::max(workArea.top, std::min(mainWindow.top, areaBottom - height));
    return {x, y};
}

std::uint16_t SimSteering::Version() const {
    return m_unit->Version();
}

void SimSteering::SetFault(Fault fault) {
    m_vanishWatch = {};  // a watch armed earlier is called off
    m_unit->SetType(fault == Fault::kOtherDeviceType ? kOtherDeviceTypeId : kUnitTypeId);
    qv::sim::FaultPlan plan;
    switch (fault) {
        case Fault::kWrongChecksum:
            plan.wrongChecksumPage = kWrongChecksumPage;
            break;
        case Fault::kNeverAnswer:
            plan.neverAnswer = true;
            break;
        case Fault::kVanishDuringUpdate:
            // The update runs on the main window's thread, which leaves the
            // steering window no chance to act in the middle of it; a thread
            // watches the unit instead.
            m_unit->ClearTrace();
            m_vanishWatch =
                qv::StopThread([this](qv::StopToken stop) { WatchForVanishPage(stop); });
            break;
        case Fault::kNone:
        case Fault::kOtherDeviceType:
            break;
    }
    m_unit->SetFaultPlan(plan);
}

void SimSteering::WatchForVanishPage(qv::StopToken stop) {
    const std::uint32_t address = kVanishPage * 512u;
    std::size_t seen = 0;
    while (!stop.stop_requested()) {
        const std::vector<qv::sim::TraceEntry> trace = m_unit->Trace();
        for (; seen < trace.size(); ++seen) {
            const qv::sim::TraceEntry& e = trace[seen];
            if (e.kind == qv::sim::TraceEntry::Kind::kWrite &&
                qv::CommandCodeOf(e.report) == qv::CMD_ERASE_PAGE &&
                qv::AddressOf(e.report) == address) {
                m_unit->Unplug();
                return;
            }
        }
        std::this_thread::sleep_for(kVanishPollMs);
    }
}

std::string SimSteering::StateText() const {
    char text[64];
    std::snprintf(text, sizeof text, "%s, firmware 0x%04x",
                  m_unit->IsPlugged() ? "Plugged in" : "Unplugged", m_unit->Version());
    return text;
}

std::string SimSteering::FaultName(Fault fault) {
    char text[96];
    switch (fault) {
        case Fault::kNone:
            return "None";
        case Fault::kVanishDuringUpdate:
            std::snprintf(text, sizeof text, "Vanish during the next update (page %d)",
                          kVanishPage);
            return text;
        case Fault::kWrongChecksum:
            std::snprintf(text, sizeof text, "Wrong checksum for page %d", kWrongChecksumPage);
            return text;
        case Fault::kNeverAnswer:
            return "Never answer";
        case Fault::kOtherDeviceType:
            // The type is asked only when the unit is found, so it shows
            // after the next plug-in.
            std::snprintf(text, sizeof text, "Another device type (0x%04x), from the next plug-in",
                          kOtherDeviceTypeId);
            return text;
    }
    return {};
}
