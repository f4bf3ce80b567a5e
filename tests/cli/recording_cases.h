// The recordings kept in tests/recordings/: one update of a simulated unit
// for each fault of its fault plan, and one that went through. Each is
// remade by remake_recordings (those through the hidraw stack by the
// end-to-end tests, with QV_REMAKE_RECORDINGS=tests/recordings) and played
// back by the command line's tests, which hold every one to the end it had
// when it was made.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "sim/simulated_unit.h"

namespace qv::cli::test {

struct RecordedCase {
    std::string name;  // tests/recordings/<name>.jsonl
    sim::FaultPlan faults;
    int exitCode;
    std::string message;  // the unit's result, as the update ended
    // Made by the end-to-end tests through the hidraw stack (the real
    // transport on a simulated unit served as a node), not by
    // remake_recordings.
    bool throughHidraw = false;
};

inline sim::FaultPlan Faults(void (*set)(sim::FaultPlan&)) {
    sim::FaultPlan plan;
    set(plan);
    return plan;
}

// The simulated unit every recording was made with.
inline constexpr std::uint16_t kRecordedType = 0x002C;
inline constexpr std::uint16_t kRecordedVersion = 0x0110;
inline constexpr const char* kRecordedNode = "/dev/hidraw5";
inline constexpr const char* kRecordedPort = "1-2";
inline constexpr const char* kRecordedSerial = "QV-SIM-0001";

// Faults early in the update where the update ends at them, so the files
// stay small. Answers count from the first identification's: 0 and 1 are
// version reads, 2 and 3 page 0's erase and write, 4 its checksum.
inline std::vector<RecordedCase> RecordedCases() {
    return {
        {"updated", {}, kExitUpdated, "Update and Verify OK!"},
        {"write-fails", Faults([](sim::FaultPlan& p) { p.failWriteAt = 14; }), kExitFailed,
         "Device Rom Update error!"},
        {"vanishes", Faults([](sim::FaultPlan& p) { p.vanishAtWrite = 30; }), kExitFailed,
         "Device Rom Update error!"},
        {"read-fails", Faults([](sim::FaultPlan& p) { p.failReadAt = 4; }), kExitFailed,
         "Device Checksum Read error!"},
        {"silent-answer", Faults([](sim::FaultPlan& p) { p.silentAnswerAt = 4; }),
         kExitFailed, "Device Checksum Read error!"},
        {"never-answers", Faults([](sim::FaultPlan& p) { p.neverAnswer = true; }), kExitNoUnit,
         "Unknown device !"},
        {"wrong-checksum", Faults([](sim::FaultPlan& p) { p.wrongChecksumPage = 1; }),
         kExitFailed, "Checksum error!"},
        {"corrupt-chunk", Faults([](sim::FaultPlan& p) { p.corruptChunkAt = 12; }), kExitFailed,
         "Checksum error!"},
        {"late-answer",
         Faults([](sim::FaultPlan& p) {
             p.lateAnswerAt = 5;
             p.lateAnswerDelay = std::chrono::milliseconds(50);
         }),
         kExitUpdated, "Update and Verify OK!"},
        {"garbage-answer", Faults([](sim::FaultPlan& p) { p.garbageAnswerAt = 0; }), kExitRefused,
         "Unknown device !"},
        {"checksum-high-bytes", Faults([](sim::FaultPlan& p) { p.checksumHighBytesPage = 0; }),
         kExitFailed, "Checksum error!"},
        {"short-answer", Faults([](sim::FaultPlan& p) { p.shortAnswerAt = 4; }), kExitFailed,
         "Device Checksum Read error!"},
        // hidraw passes a short transfer on: the recording says how short.
        {"hidraw-short-answer", Faults([](sim::FaultPlan& p) { p.shortAnswerAt = 4; }),
         kExitFailed, "Device Checksum Read error!", true},
    };
}

}  // namespace qv::cli::test
