// verify: whether units hold the carried release, asked without writing.
#pragma once

#include "cli/cli_options.h"
#include "cli/environment.h"
#include "cli/unit_run.h"
#include "update/release_check.h"

namespace qv::cli {

inline constexpr const char* kMatchesText = "matches the carried release";
inline constexpr const char* kTrailerNotCheckedText = "the 8 trailer pages cannot be checked";

// Checks one unit on a link of its own: found within the selection,
// identified, and every main page's checksum compared with the release's.
Ending VerifyOne(const Environment& env, const Target& target, const UnitSelection& selection,
                 bool all);

// The check's end as the unit's outcome: its message, code and pages.
// `out.version` is the version the unit reported.
void TellCheck(const ReleaseCheck& check, UnitOutcome& out);

// Verifies the unit or units the options name. Returns the exit code (the
// highest of all units).
int RunVerify(const Environment& env, const Options& options);

}  // namespace qv::cli
