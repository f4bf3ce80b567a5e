/*
 * Picks the output style from the flags and from whether stderr and stdout are terminals, then
 * builds the matching writer: JSON takes precedence, then the station board when the style asks
 * for it, otherwise text.
 */
#include "cli/output_choice.h"

#include <cstdlib>

#include "cli/json_report.h"
#include "cli/station_board.h"
#include "cli/terminal.h"
#include "cli/text_report.h"

namespace qv::cli {

ReportStyle StyleFor(bool json, bool quiet, std::FILE* progressStream, std::FILE* resultsStream) {
    ReportStyle style;
    style.json = json;
    style.quiet = quiet;
    const bool terminal = IsTerminal(progressStream);
    style.liveLines = terminal && !json;
    const char* noColour = std::getenv("NO_COLOR");
    // Colour only with live lines, and never when NO_COLOR is set at all, whatever its value, even
    // empty.
    style.colour = style.liveLines && noColour == nullptr;
    style.resultsOnTerminal = resultsStream != nullptr && IsTerminal(resultsStream);
    return style;
}

std::unique_ptr<Report> MakeReport(const ReportStyle& style, std::FILE* results,
                                   std::FILE* progress, SteadyNow now) {
    if (style.json) return MakeJsonReport(results, style.quiet);
    if (style.board) {
        // When stdout is a terminal too, the board gets no results stream.
        return MakeStationBoard(style, style.resultsOnTerminal ? nullptr : results, progress, now);
    }
    return MakeTextReport(style, results, progress, now);
}

}  // namespace qv::cli
