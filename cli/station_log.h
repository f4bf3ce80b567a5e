// A station's results log: one JSON line per result, appended and synced to
// the disk before the result is shown, so a power cut loses no result that
// anyone saw.
#pragma once

#include <chrono>
#include <string>

#include "cli/report.h"

namespace qv::cli {

class StationLog {
public:
    StationLog() = default;
    ~StationLog();
    StationLog(const StationLog&) = delete;
    StationLog& operator=(const StationLog&) = delete;

    // Opens `path` for appending, creating it if need be. Only a regular
    // file is taken: a log line written into a device node (a unit's among
    // them) or a pipe nobody reads would be bytes where none belong, or a
    // station held up. False with `error` saying why.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return m_fd >= 0; }

    // Appends the result's line and waits until it is on the disk. False
    // with `error` saying why when it could not be written or synced.
    bool Append(const UnitOutcome& outcome, std::chrono::milliseconds duration, std::string& error);

    // The result's line, without its newline.
    static std::string Line(const UnitOutcome& outcome, std::chrono::milliseconds duration,
                            std::chrono::system_clock::time_point when);

private:
    std::string m_path;
    int m_fd = -1;
};

// The result's word in the log: "updated", "already current", "confirmed",
// "not identified", "refused", "not reached", "not updated", "failed" or
// "differs".
const char* ResultWord(const UnitOutcome& outcome);

}  // namespace qv::cli
