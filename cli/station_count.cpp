/*
 * Keeps a station's tally of unit endings and the highest code among those that count, then raises
 * it for a station fault or a failed log.
 */
#include "cli/station_count.h"

#include <algorithm>

namespace qv::cli {

void StationCount::Add(const Ending& ending) {
    const int code = ending.outcome.exitCode;
    if (ending.outcome.notIdentified) {
        ++m_tally.notIdentified;
    } else if (ending.outcome.message == kConfirmedText) {
        return;  // the plugging it continues was counted
    } else if (code >= kExitSignalBase) {
        ++m_tally.notUpdated;  // nothing was written: a stop came first
    } else if (code == kExitUpdated) {
        ++m_tally.done;
    } else if (code == kExitRefused) {
        ++m_tally.refused;
    } else {
        ++m_tally.failed;
    }
    if (ending.counts) m_highest = std::max(m_highest, code);
}

StationTally StationCount::Tally(Clock::time_point now) const {
    StationTally tally = m_tally;
    tally.running = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_began);
    return tally;
}

int StationCount::ExitCode(bool faulted, bool logFailed) const {
    int code = m_highest;
    // A fault or a log failure only raises the code, so a higher unit code stays.
    if (faulted) code = std::max(code, static_cast<int>(kExitFailed));
    if (logFailed) code = std::max(code, static_cast<int>(kExitLogFailed));
    return code;
}

}  // namespace qv::cli
