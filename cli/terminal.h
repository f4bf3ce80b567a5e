// What the stream the output goes to is: a terminal or not, and how big.
#pragma once

#include <cstdio>

namespace qv::cli {

// Whether the stream is a terminal that shows the live lines' escape
// sequences.
bool IsTerminal(std::FILE* stream);

// A terminal's size in character cells; 0 where the terminal does not say.
struct TerminalSize {
    int columns = 0;
    int rows = 0;
    bool operator==(const TerminalSize&) const = default;
};
TerminalSize SizeOf(std::FILE* stream);

}  // namespace qv::cli
