// --record and --replay: the exchange with each unit written to a file as it
// happens, and a file of that kind played back as the one unit on the bus.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/cli_options.h"
#include "cli/report.h"
#include "device/hid_seam.h"
#include "device/recording.h"
#include "sim/replay_bus.h"

namespace qv::cli {

// The command and its options as a recording names them: as given, but
// for the files (--record FILE, --replay FILE, --log FILE), whose names may
// say whose they are.
std::string RecordedCommand(const Options& options);

// What heads each recording this program makes of `options`' command.
RecordingSource ThisProgram(const Options& options);

class Recordings {
public:
    Recordings();
    ~Recordings();
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    // Puts the replayed recording in place of `bus` (--replay) and records
    // whatever bus results (--record). Before any unit is touched: a
    // recording that cannot be read, or a file that cannot be written to,
    // ends the command here, said on `report`; the exit code is returned.
    std::optional<int> Open(const Options& options, std::shared_ptr<HidBus>& bus, Report& report);

    // The report the command tells its units' ends to, passed on to
    // `report`: each unit's result ends its recording, and a replay's is
    // held to the recorded one. Lives as long as this.
    Report& Watching(Report& report);

    // Once the command's units are done: writes out what was recorded, and
    // tells what could not be, and how a replay ended against its
    // recording. Only the first call does anything.
    void Finish(Report& report);

    // The command's exit code, or kExitReplayDiverged once Finish found that
    // a replay left its recording.
    int ExitCode(int code) const;

private:
    class Watcher;
    std::unique_ptr<Watcher> m_watcher;
    std::shared_ptr<RecordingBus> m_recorder;
    std::shared_ptr<sim::ReplayBus> m_replay;
    bool m_listFiles = false;  // units are recorded beside the file given
    bool m_finished = false;
    bool m_diverged = false;
};

}  // namespace qv::cli
