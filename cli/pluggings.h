// Which pluggings a station has on the bus, by its walks of the bus and
// the removals the system announces, and which have just ended: a unit
// that leaves the bus after its update and comes back with its new
// firmware is still the plugging it was.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "cli/station_timing.h"
#include "cli/unit_work.h"
#include "device/hid_seam.h"

namespace qv::cli {

// One plugging of a device at a node, from its arrival until it has left
// and its result was told.
struct Plugging {
    using Clock = std::chrono::steady_clock;

    HidInterfaceInfo info;
    Clock::time_point arrived;
    Clock::time_point lastSeen;  // the latest walk that listed it
    int missedWalks = 0;         // walks in a row that did not list it
    bool gone = false;           // its node's removal was announced, or another took its port
    // It is an ended plugging's unit, back after its restart.
    bool backAfterRestart = false;
    bool told = false;  // its result is logged and shown
    UnitWork work;

    // The latest walk listed it.
    bool Listed() const { return missedWalks == 0; }
    // It is no longer on the bus: a removal, another plugging at its port
    // with its serial, or kWalksToLeave walks in a row that missed it. One
    // walk that missed it (a slow sysfs, a walk that raced an event) is not
    // enough.
    bool Left() const { return gone || missedWalks >= kWalksToLeave; }
};

class Pluggings {
public:
    using Clock = std::chrono::steady_clock;

    struct Walked {
        std::vector<std::string> left;          // the nodes of the pluggings forgotten
        std::vector<HidInterfaceInfo> arrived;  // listed, and no plugging yet
    };

    // A walk at `now` that listed `listed`, taken after the removals of
    // the nodes `removed` were announced (so those are about what was there
    // before it looked). Every plugging is marked listed or missed; one
    // that has left and was told is forgotten, so that plugging it in again
    // starts again, and remembered as ended. What it lists that is no
    // plugging yet has arrived; an interface whose identity could not be
    // read (it left between the listing and the look at it, or is not
    // there yet) is no plugging, until a later walk reads it.
    Walked Walk(std::vector<HidInterfaceInfo> listed, const std::vector<std::string>& removed,
                Clock::time_point now);

    // A plugging that arrived at `now`. At the port of a plugging that has
    // ended, with its serial, within kRestartSettleMs of that one's last
    // sighting, it is that plugging back after its restart.
    Plugging& Add(const HidInterfaceInfo& info, Clock::time_point now);

    // Those whose result is not told yet.
    std::size_t Active() const;

    std::list<Plugging>::iterator begin() { return m_pluggings.begin(); }
    std::list<Plugging>::iterator end() { return m_pluggings.end(); }
    std::list<Plugging>::const_iterator begin() const { return m_pluggings.begin(); }
    std::list<Plugging>::const_iterator end() const { return m_pluggings.end(); }

private:
    // A plugging that has ended, kept for a while by where it sat and
    // which unit it was.
    struct Ended {
        std::string port;
        std::string serial;
        Clock::time_point lastSeen;
    };

    bool Known(const HidInterfaceInfo& info) const;
    void Remember(const Plugging& plugging, Clock::time_point now);
    bool BackAfterRestart(const HidInterfaceInfo& info, Clock::time_point now);

    std::list<Plugging> m_pluggings;  // a list: the units' threads hold on to theirs
    std::vector<Ended> m_ended;
};

}  // namespace qv::cli
