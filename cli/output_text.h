// The pieces of text the command line's writers share: how a version, a
// time, a result and a tally read, and how text is fitted to a terminal's
// columns and written out.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/report.h"

namespace qv::cli {

// What starts a line of the program's own on stderr.
inline constexpr const char* kProgramPrefix = "quorvel-update-cli: ";

// A terminal's colours, for the live lines and the board.
inline constexpr const char* kGreen = "\x1b[32m";
inline constexpr const char* kRed = "\x1b[31m";
inline constexpr const char* kYellow = "\x1b[33m";
inline constexpr const char* kPlain = "\x1b[0m";

// "V1.15".
std::string VersionText(std::uint16_t version);

// "0:04.2": minutes, and seconds to the tenth.
std::string ElapsedText(std::chrono::steady_clock::duration took);

// snprintf into a string.
[[gnu::format(printf, 1, 2)]] std::string Printed(const char* format, ...);

// A column with nothing to show shows a dash, so the columns stay apart.
std::string OrDash(const std::string& text);

// A station's rate per hour is told once it says something of the bench:
// after this many units done, over at least this long. Before that it is
// the pace of a few units updated at once, not of the bench (three units
// done 1.5 s after the start would be 7,200 an hour).
inline constexpr int kRateAfterDone = 5;
inline constexpr std::chrono::milliseconds kRateAfterRunningMs{120'000};

// "12 done, 1 failed, 0 refused, 140 per hour"; without the rate until
// it says something.
std::string TallyText(const StationTally& tally);

// A unit's result as one line of stdout: "/dev/hidraw3: <message>\n".
std::string ResultLine(const UnitOutcome& outcome);

// A station's result line, which names where the unit sat and which it was:
// "/dev/hidraw3 at 1-3.2, serial QV0042: <message>\n".
std::string StationResultLine(const UnitOutcome& outcome);

// The columns `text` takes on a terminal: its characters, not counting the
// escape sequences of its colours.
int ColumnsOf(const std::string& text);

// `text` (no escape sequences in it) cut to `columns` characters, never
// inside a UTF-8 sequence; as it is when `columns` is 0 (no width known).
std::string FitToColumns(const std::string& text, int columns);

// `text` filled up with spaces to `columns` characters, and one more.
std::string PaddedColumn(const std::string& text, int columns);

// Writes `text` out at once. A stream that failed once has lost its reader
// (a closed pipe, a hung-up terminal) and is left alone from then on, so
// that output nobody can receive costs nothing.
void WriteText(std::FILE* stream, const std::string& text);

}  // namespace qv::cli
