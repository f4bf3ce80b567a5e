/*
 * Checks the text the command line prints: the running tally, with its hourly rate, and the
 * one-line results for a station and for a plain run.
 */
#include "cli/output_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cli/cli_options.h"

namespace qv::cli {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The cases show the rate appears only from 5 done and 2 minutes running. For example, 12 done in
// 308571 ms is 12 × 3600000 / 308571 ≈ 140 per hour.
TEST(OutputText, TheRatePerHourIsToldOnceItSaysSomethingOfTheBench) {
    const struct {
        int done;
        milliseconds running;
        std::string text;
    } cases[] = {
        {3, 1500ms, "3 done, 0 failed, 1 refused"},  // three at once, at the start
        {4, 10min, "4 done, 0 failed, 1 refused"},   // too few to say
        {40, 119s, "40 done, 0 failed, 1 refused"},  // too soon to say
        {5, 2min, "5 done, 0 failed, 1 refused, 150 per hour"},
        {12, 308'571ms, "12 done, 0 failed, 1 refused, 140 per hour"},
        {18'655, 1h, "18655 done, 0 failed, 1 refused, 18655 per hour"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TallyText({.done = c.done, .failed = 0, .refused = 1, .running = c.running}),
                  c.text);
    }
}

TEST(OutputText, AStationsResultLineNamesWhereTheUnitSatAndWhichItWas) {
    UnitOutcome o;
    o.device = "/dev/hidraw3";
    o.exitCode = kExitFailed;
    // The newline is expected to print as a space.
    o.message = "Device Rom\nWrite error!";
    // An empty port drops the " at" part. An empty serial prints "no serial". The escape byte
    // prints as '?'. A non-empty notLogged appends "(not logged)".
    const struct {
        std::string port, serial, notLogged, line;
    } cases[] = {
        {"1-3.2", "QV0042", "", "/dev/hidraw3 at 1-3.2, serial QV0042: Device Rom Write error!\n"},
        {"1-3.2", "", "", "/dev/hidraw3 at 1-3.2, no serial: Device Rom Write error!\n"},
        {"", "QV\x1b[2J", "disk full",
         "/dev/hidraw3, serial QV?[2J: Device Rom Write error! (not logged)\n"},
    };
    for (const auto& c : cases) {
        o.port = c.port;
        o.serial = c.serial;
        o.notLogged = c.notLogged;
        EXPECT_EQ(StationResultLine(o), c.line);
    }
    // The last case's empty port and "disk full" are still set here, and ResultLine leaves out
    // port and serial.
    EXPECT_EQ(ResultLine(o), "/dev/hidraw3: Device Rom Write error! (not logged)\n");
}

}  // namespace
}  // namespace qv::cli
