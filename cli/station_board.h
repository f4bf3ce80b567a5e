// The station's board on a terminal: one line per port, saying what sits
// there and how far it has got, and a tally line beneath, redrawn in place
// a few times a second.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>

#include "cli/report.h"

namespace qv::cli {

// The board is drawn at most this often: enough to watch a bar move, few
// enough that a bench of many units costs the terminal nothing.
inline constexpr std::chrono::milliseconds kBoardFrameMs{250};

// What a port's line says.
enum class PortState {
    kWaiting,        // nothing plugged in (any longer)
    kIdentifying,    // plugged in, not yet known as a unit
    kUpdating,       // being written, with its bar
    kUpdated,        // OK, with its time and new version
    kCurrent,        // already held the release; nothing written
    kConfirmed,      // back after its restart, holding the release; nothing written
    kFailed,         // the step's message
    kRefused,        // a newer release, or in use by another program
    kNotIdentified,  // has the unit's ids but does not identify as one
    kNotUpdated,     // the station was stopped before its first erase
};

// The state a unit's result leaves its port in.
PortState StateOf(const UnitOutcome& outcome);

// The board goes to `terminal`, fitted to its size (cli/board_layout.h).
// The result lines go to `results` as well unless that is null (it is the
// same terminal, where the board says it). `now` is the clock of the
// frames' rhythm and the units' times.
std::unique_ptr<Report> MakeStationBoard(const ReportStyle& style, std::FILE* results,
                                         std::FILE* terminal,
                                         SteadyNow now = &std::chrono::steady_clock::now);

}  // namespace qv::cli
