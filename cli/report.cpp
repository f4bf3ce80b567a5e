/*
 * Gives a unit's exit code as one word, and puts a several-line message on one line.
 */
#include "cli/report.h"

#include <algorithm>

#include "cli/cli_options.h"

namespace qv::cli {

const char* Verdict(int exitCode) {
    switch (exitCode) {
        case kExitUpdated:
            return "updated";
        case kExitNoUnit:
            return "not reached";
        case kExitRefused:
            return "refused";
        case kExitDiffers:
            return "differs";
        default:
            // Codes at or above kExitSignalBase mean a signal ended the unit and read "not
            // updated"; any other unnamed code reads "failed".
            return exitCode >= kExitSignalBase ? "not updated" : "failed";
    }
}

std::string OneLine(const std::string& message) {
    std::string line = message;
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

}  // namespace qv::cli
