// quorvel-update-cli: the carried release onto Quorvel units, from a
// terminal, a script or a production line.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/cli_options.h"
#include "cli/commands.h"
#include "cli/report.h"
#include "device/standard_streams.h"

int main(int argc, char** argv) {
    // Before anything is opened: a unit must never become stdout.
    qv::EnsureStandardStreams();
#ifdef SIGPIPE
    // Output piped into a program that has stopped reading (`| head -1`) must
    // not end the program in the middle of a flash: writes to it just fail.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    qv::cli::Options options;
    if (const auto done = qv::cli::ParseCommandLine(argc, argv, options, std::cout, std::cerr)) {
        return *done;
    }
    const std::unique_ptr<qv::cli::Report> report =
        qv::cli::MakeReport(qv::cli::StyleFor(options.json, options.quiet, stderr), stdout, stderr);
    const qv::cli::Environment env{qv::cli::MakeBus(options), *report,
                                   qv::cli::MakeBusWait(options)};
    if (options.command == qv::cli::Options::Command::kList) return qv::cli::RunList(env);
    return qv::cli::RunUpdate(env, options);
}
