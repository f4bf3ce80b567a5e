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

// What heads each recording this program makes.
RecordingSource ThisProgram();

class Recordings {
public:
    // Puts the replayed recording in place of `bus` (--replay) and records
    // whatever bus results (--record). Before any unit is touched: a
    // recording that cannot be read, or a file that cannot be written to,
    // ends the command here, said on `report`; the exit code is returned.
    std::optional<int> Open(const Options& options, std::shared_ptr<HidBus>& bus, Report& report);

    // Once the command's units are done: writes out what was recorded, and
    // tells what could not be, and where a replay left its recording.
    // Only the first call does anything.
    void Finish(Report& report);

private:
    std::shared_ptr<RecordingBus> m_recorder;
    std::shared_ptr<sim::ReplayBus> m_replay;
    bool m_finished = false;
};

}  // namespace qv::cli
