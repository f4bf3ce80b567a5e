// A block of lines on a terminal, drawn again in place of its last picture:
// the live lines of an update, the station's board.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/terminal.h"

namespace qv::cli {

// Live lines are redrawn at most this often.
inline constexpr std::chrono::milliseconds kRedrawIntervalMs{50};

// The rows that lines `widths` columns wide take on a terminal `columns`
// wide, each on a row of its own, wrapped where it is wider; one row each
// where the width is not known (0).
int RowsTaken(const std::vector<int>& widths, int columns);

class RedrawnBlock {
public:
    // What draws `lines` over the block's last picture on a terminal of
    // `size`. `above`, when not empty, is a line of its own that goes where
    // the block began, pushing it down, and stays there.
    std::string Redraw(const std::vector<std::string>& lines, TerminalSize size,
                       const std::string& above = {});
    // The last picture stays as it is; the next one is drawn beneath it.
    void Leave() { m_widths.clear(); }
    bool Drawn() const { return !m_widths.empty(); }
    // The terminal's size when the last picture was drawn. A terminal that
    // has changed its size since has wrapped that picture anew: it wants
    // drawing again at the new size.
    TerminalSize DrawnAt() const { return m_size; }

private:
    std::vector<int> m_widths;  // the columns each line of the last picture took
    TerminalSize m_size;
};

}  // namespace qv::cli
