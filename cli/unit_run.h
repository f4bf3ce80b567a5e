// What every command that works on units shares: reaching one unit on a
// link of its own (found within the selection, opened, identified), and
// running one thread per unit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/environment.h"
#include "cli/report.h"
#include "cli/unit_selection.h"
#include "device/device_link.h"
#include "device/stop.h"

namespace qv::cli {

// Where one unit's work starts: the first selected unit in discovery order
// (empty path), or the unit at a node. `instance`, when given, is the very
// plugging meant: a device plugged in at the same node later is not it.
struct Target {
    std::string path;
    std::string instance;
};

struct Ending {
    UnitOutcome outcome;
    bool counts = true;  // with --all, a device that is no unit does not count
    // Why the unit could not be opened, where that is why it ended.
    OpenFailure unopened = OpenFailure::kNone;
};

// How often a unit that is listed but cannot be opened yet (MayOpenLater)
// is tried again while a command waits for it: `update --wait` until its
// wait runs out, a station for kStationAccessWaitMs after its arrival.
inline constexpr std::chrono::milliseconds kAccessRetryMs{100};

// The code a shell gives a program that `signal` ends.
int InterruptedExitCode(int signal);

// Finds the target on `link` (whose lock the caller holds), opens it and
// identifies it. True when it is a Quorvel unit; otherwise `end` says why
// not. Fills in the outcome's device, port, serial and version.
bool ReachUnit(DeviceLink& link, const Target& target, const UnitSelection& selection, bool all,
               Ending& end);

// How a unit is updated.
struct UnitChoices {
    bool allowOlder = false;   // also onto a unit that runs a newer release
    bool all = false;          // one of several: a device that is no unit does not count
    bool skipCurrent = false;  // leave a unit that holds the release (verified) as it is
    // The unit is back after a restart from a plugging that has ended: one
    // that holds the release is that plugging, confirmed, never written
    // again.
    bool confirmRestart = false;
};

// One unit, on a link of its own: found within the selection, identified
// and updated, whatever goes wrong inside (the program must not end while
// other units are being written, and this unit's end must still be told).
// Needs a TerminationHold to live.
Ending UpdateOneSafely(const Environment& env, const Target& target, const UnitSelection& selection,
                       const UnitChoices& choices) noexcept;

// Runs `one(i)` for i in 0 … count-1, each on a thread of its own where one
// can be started (on the calling thread otherwise), and returns once all
// have returned.
void RunEach(std::size_t count, const std::function<void(std::size_t)>& one);

// Tells a unit's result from the thread that ran it. What goes wrong in the
// telling ends neither that thread nor the others: the unit's code still
// counts.
void TellResult(Report& report, const UnitOutcome& outcome) noexcept;

// The highest code of the endings that count; with none that counts, "no
// Quorvel unit found" is told and the code is 2.
int HighestCode(const std::vector<Ending>& endings, Report& report);

// Stopped when either of two tokens is.
class StopEither {
public:
    StopEither(const StopToken& a, const StopToken& b)
        : m_fromA(a, Forward{m_source}), m_fromB(b, Forward{m_source}) {}
    StopToken Token() const { return m_source.get_token(); }

private:
    struct Forward {
        StopSource& source;
        void operator()() const { source.request_stop(); }
    };
    StopSource m_source;
    StopCallback<Forward> m_fromA;
    StopCallback<Forward> m_fromB;
};

inline constexpr const char* kNoUnitText = "no Quorvel unit found";

}  // namespace qv::cli
