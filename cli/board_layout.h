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
    std::string status;  // what the port is doing: "updating [###…] 46/92", "failed: …"
    const char* colour = nullptr;  // the status's colour, where it has one
};

// The board's rows: one per port and the tally beneath, each fitted to
// `size` (a size of 0 is not known, and does not cut). With `colour`, each
// status in its colour.
std::vector<std::string> LayOutBoard(const std::vector<BoardLine>& lines, const std::string& tally,
                                     TerminalSize size, bool colour);

}  // namespace qv::cli
