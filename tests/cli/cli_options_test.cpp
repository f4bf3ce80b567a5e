/*
 * These tests check the command-line parser through Parse, which puts a program name in front of
 * the words and captures what the parser writes to its two streams. A line the program should act
 * on leaves the returned code empty and fills Options; help, version and usage errors return an
 * exit code instead. The cases cover the forms the usage accepts, the ones it refuses with
 * kExitUsage and a pointer to --help on stderr only, the checking of --port patterns, and help and
 * version text on stdout.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "update/firmware_release.h"

namespace qv::cli {
namespace {

// An empty done means the line was accepted and options hold it; otherwise it is the exit code the
// program would end with.
struct Parsed {
    std::optional<int> done;
    Options options;
    std::string out, err;
};

// Takes args by value because it inserts the program name; that insert comes before the c_str
// pointers are taken, since growing the vector could move its strings.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvel-update-cli");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    Parsed p;
    std::ostringstream out, err;
    p.done = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

// Each case lists the words after the program name and every option field they should set.
TEST(CommandLine, AcceptsWhatTheUsageOffers) {
    using C = Options::Command;
    struct Case {
        std::vector<std::string> args;
        C command;
        std::string device;
        bool all, allowOlder, json, quiet;
        // A bare --wait gives 30 s, "--wait=5" gives 5, and "--wait 7" takes the next word.
        std::optional<int> waitSeconds;
        // A bare --simulate gives 1 unit, and the option is accepted before or after the command.
        int simulated;
    };
    const Case cases[] = {
        {{"list"}, C::kList, "", false, false, false, false, std::nullopt, 0},
        {{"list", "--json"}, C::kList, "", false, false, true, false, std::nullopt, 0},
        {{"update"}, C::kUpdate, "", false, false, false, false, std::nullopt, 0},
        {{"update", "--device", "/dev/hidraw3"},
         C::kUpdate,
         "/dev/hidraw3",
         false,
         false,
         false,
         false,
         std::nullopt,
         0},
        {{"update", "--device=/dev/hidraw3", "--allow-older"},
         C::kUpdate,
         "/dev/hidraw3",
         false,
         true,
         false,
         false,
         std::nullopt,
         0},
        {{"update", "--all", "--json", "--quiet"},
         C::kUpdate,
         "",
         true,
         false,
         true,
         true,
         std::nullopt,
         0},
        {{"update", "--wait"}, C::kUpdate, "", false, false, false, false, 30, 0},
        {{"update", "--wait=5"}, C::kUpdate, "", false, false, false, false, 5, 0},
        {{"update", "--wait", "7", "--all"}, C::kUpdate, "", true, false, false, false, 7, 0},
        {{"--simulate", "update"}, C::kUpdate, "", false, false, false, false, std::nullopt, 1},
        {{"--simulate=4", "list"}, C::kList, "", false, false, false, false, std::nullopt, 4},
        {{"update", "--all", "--simulate=8"},
         C::kUpdate,
         "",
         true,
         false,
         false,
         false,
         std::nullopt,
         8},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Parsed p = Parse(c.args);
        // Asserted rather than expected: when the line was refused, the options below mean
        // nothing.
        ASSERT_FALSE(p.done.has_value()) << p.err;
        EXPECT_EQ(p.options.command, c.command);
        EXPECT_EQ(p.options.device, c.device);
        EXPECT_EQ(p.options.all, c.all);
        EXPECT_EQ(p.options.allowOlder, c.allowOlder);
        EXPECT_EQ(p.options.json, c.json);
        EXPECT_EQ(p.options.quiet, c.quiet);
        // Presence is compared first so that the dereference below runs only when both have a
        // value.
        ASSERT_EQ(p.options.wait.has_value(), c.waitSeconds.has_value());
        if (c.waitSeconds) {
            EXPECT_EQ(p.options.wait->count(), *c.waitSeconds);
        }
        EXPECT_EQ(p.options.simulatedUnits, c.simulated);
    }
}

// Every case must end with kExitUsage, write nothing to stdout and point to --help on stderr: no
// command, an unknown one, --device with --all, a zero, non-numeric or negative --wait, --simulate
// of 0 or 65, and --all with list.
TEST(CommandLine, RefusesWhatItCannotDoWithTheUsageErrorCode) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"flash"},
        {"update", "--device", "/dev/hidraw3", "--all"},
        {"update", "--wait=0"},
        {"update", "--wait=soon"},
        {"update", "--wait=-2"},
        {"--simulate=0", "list"},
        {"--simulate=65", "list"},
        {"list", "--all"},
        {"update", "--device"},
        // An empty node must not mean "the first unit".
        {"update", "--device", ""},
        {"update", "--device="},
        {"verify", "--device", ""},
        // Nor may any other option that names a file or a unit be empty: an
        // empty recording to replay would mean the real bus.
        {"--replay", "", "update"},
        {"update", "--replay="},
        {"list", "--replay", ""},
        {"update", "--record", ""},
        {"list", "--record="},
        {"station", "--log", ""},
        {"list", "--port", ""},
        {"update", "--serial="},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const Parsed p = Parse(args);
        ASSERT_TRUE(p.done.has_value());
        EXPECT_EQ(*p.done, kExitUsage);
        EXPECT_TRUE(p.out.empty()) << "usage errors go to stderr";
        EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
    }
}

// A --port that no port can match is a usage error that quotes it (as
// text only, a long one cut) and says what a port path looks like, for
// every command that selects units.
TEST(CommandLine, APortPatternThatCanMatchNoPortIsAUsageError) {
    // Longer than the message may quote: it shows the first 40 characters, then "..." and the full
    // length.
    const std::string kLong(6000, '1');
    const struct {
        std::string pattern;
        // Control characters such as ESC and BEL appear as '?', so the quote cannot drive the
        // terminal.
        std::string quoted;  // as the message shows it
    } bad[] = {
        {"*", "'*'"},
        {"1-1.1*", "'1-1.1*'"},
        {"1-", "'1-'"},
        {"../", "'../'"},
        {" 1-1.2", "' 1-1.2'"},
        {"1-1.x", "'1-1.x'"},
        {"1-3.", "'1-3.'"},
        {".*", "'.*'"},
        {"1-3.*.*", "'1-3.*.*'"},
        {"Port_#0002", "'Port_#0002'"},
        {"1-1\x1b]0;owned\x07", "'1-1?]0;owned?'"},
        {kLong, "'" + kLong.substr(0, 40) + "...' (6000 characters)"},
    };
    // Each bad pattern is tried under every command that selects units.
    for (const char* command : {"list", "update", "verify", "station"}) {
        for (const auto& c : bad) {
            SCOPED_TRACE(std::string(command) + " " + c.quoted);
            const Parsed p = Parse({command, "--port", c.pattern});
            ASSERT_TRUE(p.done.has_value());
            EXPECT_EQ(*p.done, kExitUsage);
            EXPECT_NE(p.err.find("--port: " + c.quoted + " is no port path: a port path is"),
                      std::string::npos)
                << p.err;
            EXPECT_NE(p.err.find("(1-3.*)"), std::string::npos) << p.err;
            // The 600-character bound holds even for the 6000-character pattern.
            EXPECT_LT(p.err.size(), 600u) << "the message fits on a screen";
        }
    }
    // Accepted patterns, wildcards included, are stored in options.port exactly as given.
    for (const char* good : {"1-3.2", "1-3.*", "12-1.4.3", "3-1", "Port_#0002.Hub_#0003"}) {
        const Parsed p = Parse({"station", "--port", good});
        EXPECT_FALSE(p.done.has_value()) << good << ": " << p.err;
        EXPECT_EQ(p.options.port, good);
    }
}

// Help and version end the program with kExitUpdated, the same code a successful update returns.
TEST(CommandLine, HelpAndVersionAnswerOnStdoutAndEnd) {
    const Parsed help = Parse({"--help"});
    ASSERT_TRUE(help.done.has_value());
    EXPECT_EQ(*help.done, kExitUpdated);
    for (const char* word :
         {"list", "update", "--simulate", "Exit codes", "4  the update failed"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    // Only the text is checked here: update's own help must name each of its options.
    const Parsed updateHelp = Parse({"update", "--help"});
    for (const char* word : {"--device", "--all", "--allow-older", "--wait", "--json", "--quiet"}) {
        EXPECT_NE(updateHelp.out.find(word), std::string::npos) << word;
    }
    const Parsed version = Parse({"--version"});
    ASSERT_TRUE(version.done.has_value());
    EXPECT_EQ(*version.done, kExitUpdated);
    // The program's version is the project's (CMakeLists.txt) to three parts.
    EXPECT_EQ(version.out,
              std::string("quorvel-update-cli 0.1.0, firmware release V1.15") +
                  (kReleaseIsTestImage ? " (a test image, not a firmware release)" : "") + "\n");
}

}  // namespace
}  // namespace qv::cli
