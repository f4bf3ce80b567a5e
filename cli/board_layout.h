// How the station's board fits a terminal: what each port's row shows in
// the columns there are, and which rows there is room for.
#pragma once

#include <string>
#include <vector>

#include "cli/terminal.h"

namespace qv::cli {

// One port's line, in the parts the layout places. Every text is
// printable (no escape sequences).
struct BoardLine {
    std::string port;    // its USB port path, or its node where the bus knows no port
    std::string node;    // "-" when nothing sits there
    std::string serial;  // "-" when there is none
    // What the port is doing, never cut for the other columns:
    // "updating [###…] 46/92", "OK V1.15 in 0:04.2", "failed:".
    std::string status;
    // The message of a result that went wrong, after its status; cut at its
    // end where the terminal is too narrow for it.
    std::string message = {};
    const char* colour = nullptr;  // the status's and message's colour, where they have one
};

// An update's status, "updating [#########...........] 46/92".
std::string UpdatingStatus(int done, int total);

// The board's rows, fitted to a terminal of `size` (0: not known, not
// cut), with `colour` each status in its colour:
// - one row per port, with its port, node and serial columns and its
//   status. The status stays whole; the other columns give way to it as
//   the terminal narrows: first they shrink to their texts, then the
//   node's column goes, then the serial's, and last the port is cut;
// - the tally beneath;
// - where there are more rows than the terminal has (less one, for the
//   cursor), the last rows only, beneath a row that says how many ports
//   are not shown: a picture that does not fit would scroll, and the
//   next could no longer be drawn over it.
std::vector<std::string> LayOutBoard(const std::vector<BoardLine>& lines, const std::string& tally,
                                     TerminalSize size, bool colour);

}  // namespace qv::cli
