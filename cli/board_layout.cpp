#include "cli/board_layout.h"

#include <algorithm>
#include <array>

#include "cli/output_text.h"

namespace qv::cli {
namespace {

constexpr int kBarWidth = 20;
// Every row keeps room for a status as wide as an update's (its bar and
// "] 92/92"), so the columns stay where they are as units start and end.
constexpr int kStatusColumns = 10 + kBarWidth + 7;

// The port's, node's and serial's columns, as wide as the terminal gives
// them; 0 for one that has given way.
using Columns = std::array<int, 3>;
constexpr Columns kNaturalColumns = {12, 14, 16};
// A port cut shows ".." and at least one character of its end.
constexpr int kLeastCutColumns = 3;

std::array<const std::string*, 3> PartsOf(const BoardLine& line) {
    return {&line.port, &line.node, &line.serial};
}

int TotalOf(const Columns& columns) {
    int total = 0;
    for (const int c : columns) total += c > 0 ? c + 1 : 0;
    return total;
}

// The columns of the first layout that leaves the status its room.
Columns ColumnsFor(const std::vector<BoardLine>& lines, int usable) {
    Columns widest = {1, 1, 1};
    int status = kStatusColumns;
    for (const BoardLine& line : lines) {
        const auto parts = PartsOf(line);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            widest[i] = std::max(widest[i], ColumnsOf(*parts[i]));
        }
        status = std::max(status, ColumnsOf(line.status));
    }
    if (usable <= 0) usable = TotalOf(kNaturalColumns) + status;  // no width known: no cut
    Columns natural;
    for (std::size_t i = 0; i < natural.size(); ++i) {
        natural[i] = std::max(kNaturalColumns[i], widest[i]);
    }
    const Columns candidates[] = {
        natural,
        widest,
        {widest[0], 0, widest[2]},  // without the node
        {widest[0], 0, 0},          // without the serial too
    };
    for (const Columns& c : candidates) {
        if (TotalOf(c) + status <= usable) return c;
    }
    // The port alone, cut to what the status leaves; without it, when that
    // leaves too little to show any of it.
    const int left = usable - status - 1;
    return {left >= kLeastCutColumns ? left : 0, 0, 0};
}

// A column's text cut to `columns` by its start, which is marked: ports on
// one hub differ at their end, and a path cut at its end would name
// another port.
std::string CutToColumns(const std::string& text, int columns) {
    const int shown = ColumnsOf(text);
    if (shown <= columns) return text;
    std::size_t at = 0;
    for (int skipped = 0; skipped < shown - (columns - 2); ++skipped) {
        at += FitToColumns(text.substr(at), 1).size();
    }
    return ".." + text.substr(at);
}

std::string RowOf(const BoardLine& line, const Columns& columns, int usable, bool colour) {
    std::string head;
    const auto parts = PartsOf(line);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (columns[i] > 0) head += PaddedColumn(CutToColumns(*parts[i], columns[i]), columns[i]);
    }
    const std::string status =
        line.message.empty() ? line.status : line.status + " " + line.message;
    const std::string whole = FitToColumns(head + status, usable);
    const std::size_t headSize = std::min(whole.size(), head.size());
    if (!colour || line.colour == nullptr || whole.size() <= headSize) return whole;
    return whole.substr(0, headSize) + line.colour + whole.substr(headSize) + kPlain;
}

}  // namespace

std::string UpdatingStatus(int done, int total) {
    const int filled = std::clamp(done * kBarWidth / std::max(total, 1), 0, kBarWidth);
    std::string bar = "updating [";
    bar.append(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    return bar + Printed("] %2d/%d", done, total);
}

std::vector<std::string> LayOutBoard(const std::vector<BoardLine>& lines, const std::string& tally,
                                     TerminalSize size, bool colour) {
    // The last column left free: a terminal that wraps on it would push
    // the cursor onto a line of its own.
    const int usable = size.columns > 1 ? size.columns - 1 : 0;
    // The row beneath the board is the cursor's.
    const std::size_t room =
        size.rows > 0 ? static_cast<std::size_t>(std::max(size.rows - 1, 1)) : lines.size() + 1;
    std::size_t shown = std::min(lines.size(), room - 1);
    std::vector<std::string> rows;
    if (shown < lines.size() && shown > 1) {
        --shown;  // for the row that says so
        rows.push_back(FitToColumns(
            "(" + std::to_string(lines.size() - shown) + " more ports above)", usable));
    }
    const Columns columns = ColumnsFor(lines, usable);
    for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) {
        rows.push_back(RowOf(lines[i], columns, usable, colour));
    }
    rows.push_back(FitToColumns(tally, usable));
    return rows;
}

}  // namespace qv::cli
