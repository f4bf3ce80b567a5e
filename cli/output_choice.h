// Which writer the command line's output gets, from the options and from
// where its streams go: JSON for machines, text for people, the board for a
// station on a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>

#include "cli/report.h"

namespace qv::cli {

// Chooses the style from the options and where stderr (and stdout) go.
ReportStyle StyleFor(bool json, bool quiet, std::FILE* progressStream,
                     std::FILE* resultsStream = nullptr);

// `progress` gets the talk (stderr), `results` the data (stdout). `now` is the
// clock the live lines' rhythm and elapsed times come from.
std::unique_ptr<Report> MakeReport(const ReportStyle& style, std::FILE* results,
                                   std::FILE* progress,
                                   SteadyNow now = &std::chrono::steady_clock::now);

}  // namespace qv::cli
