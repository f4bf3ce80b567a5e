// A station's count of its results, and the exit code they come to.
#pragma once

#include <chrono>

#include "cli/report.h"
#include "cli/unit_run.h"

namespace qv::cli {

class StationCount {
public:
    using Clock = std::chrono::steady_clock;

    explicit StationCount(Clock::time_point began) : m_began(began) {}

    // One plugging's ending. A unit confirmed back after a restart is the
    // plugging it continues, which was counted.
    void Add(const Ending& ending);
    // The count so far, and how long the station has been running at `now`.
    StationTally Tally(Clock::time_point now) const;
    // 0 when no unit that counts failed, else the highest code of those;
    // a fault of the station's own is at least kExitFailed, a log that could
    // not be written at least kExitLogFailed.
    int ExitCode(bool faulted, bool logFailed) const;

private:
    Clock::time_point m_began;
    StationTally m_tally;
    int m_highest = kExitUpdated;
};

}  // namespace qv::cli
