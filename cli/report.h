// What the command line tells its user, as the commands tell it: the
// results and the events every writer of output takes (text, JSON, the
// station's board), and how that output is to look.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::cli {

// One unit's end.
struct UnitOutcome {
    std::string device;                     // its node
    int exitCode = 0;                       // ExitCode
    std::string message;                    // the system's own text, lines split by '\n'
    std::optional<std::uint32_t> checksum;  // the sum of page checksums, once pages were checked
    std::optional<std::uint16_t> version;   // the firmware version the unit reported last
    // verify: the main pages that differ from the carried release, once
    // every page was checked.
    std::optional<std::vector<int>> differingPages = {};
    std::string port = {};    // its USB port path, once it was found
    std::string serial = {};  // its USB serial number, if it has one
    // The version the unit reported when it was identified, before
    // anything was written.
    std::optional<std::uint16_t> versionBefore = {};
    // station: why the result is not in its log, which it should be in;
    // empty when it is, or when there is no log.
    std::string notLogged = {};
    // It has the unit's ids but did not identify as a Quorvel unit (no
    // answer to the request for its version, or another kind of device):
    // nothing was written, and it is no unit that failed.
    bool notIdentified = false;
};

// The messages of a unit that was left as it was because it holds the
// carried release: every writer tells these apart from an update.
inline constexpr const char* kAlreadyCurrentText = "already current";
inline constexpr const char* kConfirmedText =
    "confirmed: back after a restart and holds the carried release; nothing was written";

// A station's count of results, for its tally and its summary.
struct StationTally {
    int done = 0;           // updated, or already current
    int failed = 0;         // not finished: partly written, or lost before it could be
    int refused = 0;        // left alone: a newer release, in use by another program
    int notIdentified = 0;  // a device with the unit's ids that is no unit
    int notUpdated = 0;     // the station was stopped before its first erase
    std::chrono::milliseconds running{};  // since the station started
};

// One interface of `list`.
struct ListedUnit {
    std::string device;
    bool opened = false;                   // false: no access to its node
    bool identified = false;               // answered as a Quorvel unit
    std::optional<std::uint16_t> type;     // the device type it answered, if it answered
    std::optional<std::uint16_t> version;  // its firmware version, if it answered
    bool updateRefused = true;             // an update would be refused without --allow-older
    std::string why;                       // why it would be refused, when it would
    std::string port;                      // its USB port path; empty when unknown
    std::string serial;                    // its USB serial number; empty when it has none
};

// Every method may be called from any unit's thread.
// A unit's exit code in one word: updated, not reached, refused, differs,
// failed, or not updated (ended by a signal, which comes before a unit's
// first erase or waits until it is done).
const char* Verdict(int exitCode);

class Report {
public:
    virtual ~Report() = default;
    // The units an update is about to work on, in discovery order, so their
    // lines keep that order whichever finds its unit first.
    virtual void Expect(const std::vector<std::string>& devices) = 0;
    virtual void UnitFound(const std::string& device, std::uint16_t version) = 0;
    virtual void Progress(const std::string& device, int done, int total) = 0;
    virtual void Result(const UnitOutcome& outcome) = 0;
    // Once every unit has its result.
    virtual void Finish() = 0;
    virtual void List(const std::vector<ListedUnit>& units) = 0;
    // Something the user must know that belongs to no unit (no unit found, a
    // refusal before any unit was opened).
    virtual void Notice(const std::string& text, int exitCode) = 0;
    // Something the user should know that does not end the command. Shown
    // even when progress is not.
    virtual void Warning(const std::string& text) = 0;
    // Something worth knowing that is no warning: the files recorded into,
    // how a replay ended. Shown even when progress is not.
    virtual void Info(const std::string& /*text*/) {}
    // A station's events: a device with the unit's ids has arrived at a
    // port (its work starts), has left it, and the station has ended.
    virtual void Arrived(const std::string& /*device*/, const std::string& /*port*/,
                         const std::string& /*serial*/) {}
    virtual void Left(const std::string& /*device*/) {}
    virtual void Summary(const StationTally& /*tally*/, int /*exitCode*/) {}
    // The station's count so far, after each result.
    virtual void Tallied(const StationTally& /*tally*/) {}
    // Time has passed with nothing told: a report that puts off drawing
    // draws what it owes, once its time has come. Called about every
    // TickInterval(); never, when that is zero.
    virtual void Tick() {}
    virtual std::chrono::milliseconds TickInterval() const { return {}; }
    // Returns once what was told so far is written out, or cannot be (its
    // reader has gone or stalled). A report that writes as it is told has
    // nothing to wait for.
    virtual void Flush() {}
};

struct ReportStyle {
    bool json = false;
    bool quiet = false;
    bool liveLines = false;          // stderr is a terminal: redraw one line per unit in place
    bool colour = false;             // on a terminal, and NO_COLOR not set
    bool board = false;              // a station on a terminal: one line per port
    bool resultsOnTerminal = false;  // stdout is a terminal too
};

// The clock a writer's rhythm and elapsed times come from.
using SteadyNow = std::chrono::steady_clock::time_point (*)();

// A message of the system's own (several lines) on one line.
std::string OneLine(const std::string& message);

}  // namespace qv::cli
