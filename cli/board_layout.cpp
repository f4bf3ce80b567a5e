#include "cli/board_layout.h"

#include <algorithm>

#include "cli/output_text.h"

namespace qv::cli {
namespace {

constexpr int kPortColumns = 12;
constexpr int kNodeColumns = 14;
constexpr int kSerialColumns = 16;

std::string RowOf(const BoardLine& line, int columns, bool colour) {
    const std::string head = PaddedColumn(line.port, kPortColumns) +
                             PaddedColumn(line.node, kNodeColumns) +
                             PaddedColumn(line.serial, kSerialColumns);
    const std::string whole = FitToColumns(head + line.status, columns);
    const std::size_t headSize = std::min(whole.size(), head.size());
    if (!colour || line.colour == nullptr || whole.size() <= headSize) return whole;
    return whole.substr(0, headSize) + line.colour + whole.substr(headSize) + kPlain;
}

}  // namespace

std::vector<std::string> LayOutBoard(const std::vector<BoardLine>& lines, const std::string& tally,
                                     TerminalSize size, bool colour) {
    // The last column left free: a terminal that wraps on it would push
    // the cursor onto a line of its own.
    const int usable = size.columns > 1 ? size.columns - 1 : 0;
    std::vector<std::string> rows;
    for (const BoardLine& line : lines) rows.push_back(RowOf(line, usable, colour));
    rows.push_back(FitToColumns(tally, usable));
    return rows;
}

}  // namespace qv::cli
