#include "cli/redrawn_block.h"

#include "cli/output_text.h"

namespace qv::cli {

int RowsTaken(const std::vector<int>& widths, int columns) {
    int rows = 0;
    for (const int width : widths) {
        rows += columns > 0 && width > columns ? (width + columns - 1) / columns : 1;
    }
    return rows;
}

std::string RedrawnBlock::Redraw(const std::vector<std::string>& lines, TerminalSize size,
                                 const std::string& above) {
    // A terminal that was made narrower has wrapped the lines of the last
    // picture that no longer fit (as most terminals do; one that cuts them
    // instead loses a few lines above the block to the next picture). The
    // cursor goes back up over every row they take now, and whatever of
    // them this picture does not cover is erased, so no piece of a wrapped
    // line stays behind.
    const int rowsUp = RowsTaken(m_widths, size.columns);
    std::string out;
    if (rowsUp > 0) out += "\x1b[" + std::to_string(rowsUp) + "A";
    if (rowsUp > static_cast<int>(lines.size())) out += "\r\x1b[J";
    if (!above.empty()) out += "\r\x1b[2K" + above + "\n";
    m_widths.clear();
    for (const std::string& line : lines) {
        out += "\r\x1b[2K" + line + "\n";
        m_widths.push_back(ColumnsOf(line));
    }
    m_size = size;
    return out;
}

}  // namespace qv::cli
