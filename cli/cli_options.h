// What the command line asks for, checked before anything touches a unit.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

namespace qv::cli {

// Exit codes, for scripts to branch on. With several units the highest.
enum ExitCode : int {
    kExitUpdated = 0,    // every unit updated (or listed)
    kExitUsage = 1,      // the command line is wrong
    kExitNoUnit = 2,     // no unit found, also once --wait ran out
    kExitRefused = 3,    // refused before anything was written
    kExitFailed = 4,     // failed after writing began: the unit is partly written
    kExitDiffers = 5,    // verify: a unit does not hold the carried release
    kExitLogFailed = 6,  // station: the results log could not be written; it stopped
    // --replay: the run left the recording (a request that differs, a
    // recorded line never reached, another end than the recorded one).
    kExitReplayDiverged = 7,
    // Ended by a signal (Ctrl+C, a hang-up, a kill, Ctrl+\) before anything
    // was written to the unit: this plus the signal's number, as a shell
    // shows a program that the signal ended.
    kExitSignalBase = 128,
};

inline constexpr int kDefaultWaitSeconds = 30;
inline constexpr int kDefaultSimulatedUnits = 1;
inline constexpr int kMostSimulatedUnits = 64;

struct Options {
    enum class Command { kNone, kList, kUpdate, kVerify, kStation };
    Command command = Command::kNone;
    bool json = false;
    bool quiet = false;
    bool allowOlder = false;  // what holding Shift is in the window
    bool all = false;
    std::string device;  // empty: the first unit in discovery order
    // Also select units: a USB port path ("1-3.2", or "1-3.*" for every port
    // below a hub) and a serial number. Empty: any.
    std::string port;
    std::string serial;
    bool skipCurrent = false;  // station: leave a unit that holds the release already
    std::string logFile;       // station: append each result here; empty: no log
    std::optional<std::chrono::seconds> wait;
    int simulatedUnits = 0;   // 0: the real HID bus
    std::string record;       // every exchange written to this file (or beside it, with --all)
    std::string replay;       // a recording played back as the bus's one unit
    bool replayFast = false;  // its answers at once instead of at the recorded pace
};

// Parses the arguments. Returns an exit code when the program is done
// already (help, version, a usage error: what to say is written to `out` or
// `err`), or nothing when `options` holds a command to run.
std::optional<int> ParseCommandLine(int argc, const char* const* argv, Options& options,
                                    std::ostream& out, std::ostream& err);

// The program's version and the carried release's, as --version prints them.
std::string VersionText();

}  // namespace qv::cli
