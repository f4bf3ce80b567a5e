// What the demo's "Simulated unit" window does to the unit behind the main
// window, in plain C++: the Qt window on Linux and the Win32 window on
// Windows are faces of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "device/stop.h"

namespace qv::sim {
class SimulatedUnit;
}

class SimSteering {
public:
    // The faults that can be put on the unit, in the order they are listed.
    enum class Fault {
        kNone,
        kVanishDuringUpdate,  // unplugged once the update erases kVanishPage
        kWrongChecksum,       // reports a wrong checksum for kWrongChecksumPage
        kNeverAnswer,         // takes every request, answers none
        kOtherDeviceType,     // identifies as another kind of device
    };
    static constexpr int kFaultCount = 5;
    static constexpr int kVanishPage = 10;
    static constexpr int kWrongChecksumPage = 5;
    static constexpr std::uint16_t kOtherDeviceTypeId = 0x002D;

    // Both demos' unit: a Quorvel unit running a release older than the
    // carried one, whose update brings the carried one, answering at the
    // pace of a real full-speed link (an update takes a second or two, as
    // on hardware), and unplugged until the demo plugs it in this long
    // after start.
    static constexpr std::uint16_t kDemoUnitVersion = 0x0110;
    static constexpr int kFirstPlugDelayMs = 1000;
    static std::shared_ptr<qv::sim::SimulatedUnit> MakeDemoUnit();

    explicit SimSteering(std::shared_ptr<qv::sim::SimulatedUnit> unit);
    ~SimSteering();  // calls off a vanish watch
    SimSteering(const SimSteering&) = delete;
    SimSteering& operator=(const SimSteering&) = delete;

    void Plug();
    void Unplug();
    void SetVersion(std::uint16_t version);
    void SetFault(Fault fault);

    // Where the steering window goes, in screen pixels: beside the main
    // window (right of it, else left of it), kept whole on the screen's work
    // area; over the main window's side only where the work area has no
    // room beside it.
    struct Rect {
        int left = 0;
        int top = 0;
        int width = 0;
        int height = 0;
    };
    struct Point {
        int x = 0;
        int y = 0;
    };
    static constexpr int kWindowGapPx = 16;
    static Point PlaceBeside(const Rect& mainWindow, int width, int height, const Rect& workArea);

    std::uint16_t Version() const;
    // "Plugged in, firmware 0x0110", as the window shows it.
    std::string StateText() const;
    static std::string FaultName(Fault fault);

private:
    void WatchForVanishPage(qv::StopToken stop);

    const std::shared_ptr<qv::sim::SimulatedUnit> m_unit;
    qv::StopThread m_vanishWatch;
};
