// The command line's output for people: progress on stderr (redrawn in
// place, one line per unit, on a terminal; a line each tenth elsewhere),
// results on stdout.
#pragma once

#include <cstdio>
#include <memory>

#include "cli/report.h"

namespace qv::cli {

// `progress` gets the talk (stderr), `results` the data (stdout). `now` is the
// clock the live lines' rhythm and elapsed times come from.
std::unique_ptr<Report> MakeTextReport(const ReportStyle& style, std::FILE* results,
                                       std::FILE* progress, SteadyNow now);

}  // namespace qv::cli
