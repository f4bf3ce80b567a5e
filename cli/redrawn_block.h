// A block of lines on a terminal, drawn again in place of its last picture:
// the live lines of an update, the station's board.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qv::cli {

// Live lines are redrawn at most this often.
inline constexpr std::chrono::milliseconds kRedrawIntervalMs{50};

class RedrawnBlock {
public:
    // What draws `lines` over the block's last picture. `above`, when not
    // empty, is a line of its own that goes where the block began, pushing
    // it down, and stays there.
    std::string Redraw(const std::vector<std::string>& lines, const std::string& above = {});
    // The last picture stays as it is; the next one is drawn beneath it.
    void Leave() { m_rowsDrawn = 0; }
    bool Drawn() const { return m_rowsDrawn > 0; }

private:
    int m_rowsDrawn = 0;
};

}  // namespace qv::cli
