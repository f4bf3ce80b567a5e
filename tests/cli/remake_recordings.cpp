// Remakes the recordings of tests/recordings/ from the simulated unit:
//
//   remake_recordings tests/recordings
//
// Each case of the table is run as the command line runs an update with
// --record; a run that does not end as the table says writes its file all
// the same and fails, so that the table and the files are looked at again.
#include <cstdio>
#include <filesystem>

#include "tests/cli/recording_rig.h"

int main(int argc, char** argv) {
    using namespace qv::cli::test;
    if (argc != 2) {
        std::fprintf(stderr, "usage: remake_recordings DIRECTORY\n");
        return 1;
    }
    int failed = 0;
    for (const RecordedCase& c : RecordedCases()) {
        if (c.throughHidraw) continue;
        qv::cli::Options options = UpdateOptions();
        options.record = (std::filesystem::path(argv[1]) / (c.name + ".jsonl")).string();
        CommandRun run;
        RunCommand(RecordedUnitBus(c.faults), options, run);
        const std::string message = FirstLine(run.report.Message());
        const bool asTold = run.exitCode == c.exitCode && message == c.message;
        std::printf("%-20s exit %d  %s%s\n", c.name.c_str(), run.exitCode, message.c_str(),
                    asTold ? "" : "   <- not as the table says");
        for (const std::string& line : run.report.told) std::printf("    %s\n", line.c_str());
        failed += !asTold;
    }
    return failed == 0 ? 0 : 1;
}
