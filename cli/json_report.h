// The command line's output for machines: one JSON object a line on stdout
// for every event.
#pragma once

#include <cstdio>
#include <memory>

#include "cli/report.h"

namespace qv::cli {

// `quiet`: the results and what ends or warns, no progress.
std::unique_ptr<Report> MakeJsonReport(std::FILE* results, bool quiet);

}  // namespace qv::cli
