// quorvel-update-cli: the carried release onto Quorvel units, from a
// terminal, a script or a production line.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/async_report.h"
#include "cli/cli_options.h"
#include "cli/commands.h"
#include "cli/output_choice.h"
#include "cli/recording.h"
#include "cli/station.h"
#include "cli/verify.h"
#include "device/standard_streams.h"

int main(int argc, char** argv) {
    // Before anything is opened: a unit must never become stdout, and
    // output piped into a program that has stopped reading (`| head -1`)
    // must not end the program in the middle of a flash.
    qv::EnsureStandardStreams();
    qv::cli::Options options;
    if (const auto done = qv::cli::ParseCommandLine(argc, argv, options, std::cout, std::cerr)) {
        return *done;
    }
    // The units' threads only hand their output over; it is written on a
    // thread of its own, however slowly it is read.
    qv::cli::ReportStyle style = qv::cli::StyleFor(options.json, options.quiet, stderr, stdout);
    style.board = options.command == qv::cli::Options::Command::kStation && style.liveLines;
    qv::cli::AsyncReport report(qv::cli::MakeReport(style, stdout, stderr));
    // A replay stands in for the HID bus: nothing real is opened.
    std::shared_ptr<qv::HidBus> bus = options.replay.empty() ? qv::cli::MakeBus(options) : nullptr;
    qv::cli::Recordings recordings;
    if (const auto done = recordings.Open(options, bus, report)) {
        report.Close();
        return *done;
    }
    qv::cli::RemovedNodes removed;
    qv::cli::Environment env{std::move(bus), recordings.Watching(report),
                             qv::cli::MakeBusWait(options, &removed)};
    env.removedNodes = removed;
    env.finish = [&recordings, &report] { recordings.Finish(report); };
    int code = qv::cli::kExitUsage;
    switch (options.command) {
        case qv::cli::Options::Command::kList:
            code = qv::cli::RunList(env, options);
            break;
        case qv::cli::Options::Command::kVerify:
            code = qv::cli::RunVerify(env, options);
            break;
        case qv::cli::Options::Command::kStation:
            code = qv::cli::RunStation(env, options);
            break;
        case qv::cli::Options::Command::kUpdate:
        case qv::cli::Options::Command::kNone:
            code = qv::cli::RunUpdate(env, options);
            break;
    }
    recordings.Finish(report);
    // A station ends when it is stopped, and one stopped with an output that
    // nobody reads any longer leaves as an update ended by a held signal
    // does: once the reader has taken nothing for the stall limit.
    if (options.command == qv::cli::Options::Command::kStation && !report.CloseUnlessStalled()) {
        std::_Exit(recordings.ExitCode(code));
    }
    // The program leaves once its output is written, or its reader has gone.
    report.Close();
    return recordings.ExitCode(code);
}
