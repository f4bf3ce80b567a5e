#include "cli/redrawn_block.h"

namespace qv::cli {

std::string RedrawnBlock::Redraw(const std::vector<std::string>& lines, const std::string& above) {
    std::string out;
    if (m_rowsDrawn > 0) out += "\x1b[" + std::to_string(m_rowsDrawn) + "A";
    if (!above.empty()) out += "\r\x1b[2K" + above + "\n";
    for (const std::string& line : lines) out += "\r\x1b[2K" + line + "\n";
    m_rowsDrawn = static_cast<int>(lines.size());
    return out;
}

}  // namespace qv::cli
