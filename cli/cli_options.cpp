/*
 * Builds the command line with CLI11 and parses argv into Options. The program-wide options are
 * --simulate and --replay. Each of the four subcommands adds its own flags and shares the
 * selection and output helpers. Parsing has two stages: CLI11 checks the syntax and each option's
 * validator, then the optional counts for --simulate and --wait are read from their raw strings,
 * and empty values CLI11 let through are refused by hand. Help, version and errors return an exit
 * code for main to end with; std::nullopt means Options is complete and a command has been chosen.
 */
#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <ostream>
#include <vector>

#include "device/format_version.h"
#include "device/port_path.h"
#include "device/printable.h"
#include "update/firmware_release.h"

#ifndef QV_PROGRAM_VERSION
#error "QV_PROGRAM_VERSION must name the program's version"
#endif

namespace qv::cli {
namespace {

// Set as the help's footer, so every help text shows it.
constexpr const char* kExitCodesText =
    "Exit codes:\n"
    "  0  every unit updated (list: units found)\n"
    "  1  usage error\n"
    "  2  no unit found (also once --wait ran out, or the unit did not take the\n"
    "     first request; nothing was written)\n"
    "  3  refused before anything was written: a newer version without\n"
    "     --allow-older, not a Quorvel unit, in use by another program, or a\n"
    "     test image on real hardware\n"
    "  4  the update failed after writing began: the unit is partly written;\n"
    "     the message names the step. Update it again.\n"
    "  5  verify: a unit does not hold the carried release (the differing\n"
    "     pages are named); nothing was written\n"
    "  6  station: the results log could not be written; the station stopped\n"
    "     before its next unit\n"
    "  7  --replay: the run left the recording (a request that differs from the\n"
    "     recorded one, a recorded line never reached, or another end)\n"
    "  128+N  ended by signal N (130: Ctrl+C) once what was begun was done; a\n"
    "     unit not yet begun was left as it was\n"
    "With --all, and for a station, the highest code of any unit; a station\n"
    "ends 0 when no unit failed.";

// A whole positive number of at most `most`, for options whose value is
// optional: an absent value stands for `fallback`.
int OptionalCount(const CLI::Option& option, int fallback, int most) {
    // The option takes zero or one value, so a bare --simulate or --wait gives either no string or
    // an empty one, and both read as the fallback.
    const std::vector<std::string>& given = option.results();
    if (given.empty() || given.front().empty()) return fallback;
    const std::string& text = given.front();
    std::size_t used = 0;
    long value = 0;
    try {
        // std::stol reports in `used` how far it read. '12' gives used 2 and value 12; '3x' stops
        // at used 1 of 2 and is refused below.
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        // A non-number throws invalid_argument and a number beyond long throws out_of_range. Both
        // end up here as used 0, so the check below refuses them with the same message.
        used = 0;
    }
    // For --wait, whose most is 86400, the values '0', '-5' and '90000' are all refused. The
    // message names the option and shows the text as given.
    if (used != text.size() || value < 1 || value > most) {
        throw CLI::ValidationError(option.get_name(), "takes a whole number from 1 to " +
                                                          std::to_string(most) + ", not " + text);
    }
    // The cast loses nothing, because value lies between 1 and most, and most is an int.
    return static_cast<int>(value);
}

// An empty value (a script's lookup that found nothing) must not widen a
// selection to every unit, or log nowhere.
const CLI::Validator kNotEmpty(
    [](const std::string& value) { return value.empty() ? std::string("needs a value") : ""; }, "",
    "not empty");

// A value as a message quotes it: as text only, and a long one cut, with
// its length said, so that the message still fits on a screen.
std::string Quoted(const std::string& value) {
    // Counted in bytes. A 41-byte value shows its first 40, then "...' (41 characters)".
    constexpr std::size_t kMostShownChars = 40;
    if (value.size() <= kMostShownChars) return "'" + Printable(value) + "'";
    return "'" + Printable(value.substr(0, kMostShownChars)) + "...' (" +
           std::to_string(value.size()) + " characters)";
}

// A pattern that can match no port ("1-3*", "../") would select nothing
// and leave a station waiting for good; said at once instead.
const CLI::Validator kPortPattern(
    [](const std::string& value) {
        // Tested first, so an empty pattern gets the same short message as kNotEmpty rather than a
        // quoted empty value.
        if (value.empty()) return std::string("needs a value");
        if (IsPortPattern(value)) return std::string();
        // The message shows what was given, then kPortPatternForm, which describes what is
        // accepted.
        return Quoted(value) + " is no port path: " + kPortPatternForm;
    },
    "", "port pattern");

// --port and --serial, for every command that picks units.
void AddSelection(CLI::App& command, Options& options) {
    // Each subcommand binds the same Options fields. At most one subcommand is parsed per run, so
    // the bindings never compete.
    command
        .add_option("--port", options.port,
                    "Only the unit at this USB port path (e.g. 1-3.2), or below a hub (1-3.*)")
        ->type_name("PATH")
        ->check(kPortPattern);
    command.add_option("--serial", options.serial, "Only the unit with this USB serial number")
        ->type_name("SERIAL")
        ->check(kNotEmpty);
}

// --json, --quiet and --record, for the commands that work on one unit or
// on --all of them. Returns --record.
CLI::Option* AddUnitOutput(CLI::App& command, Options& options) {
    command.add_flag("--json", options.json, "Print events as JSON objects, one a line, on stdout");
    command.add_flag("--quiet", options.quiet,
                     "Print no progress (with --json: no unit or progress events)");
    // Returned so that ParseCommandLine can tell that --record was given even with an empty value,
    // and refuse it.
    return command
        .add_option("--record", options.record,
                    "Write every exchange with the unit to FILE (with --all, one file per unit "
                    "beside it, named after the unit)")
        ->type_name("FILE");
}

}  // namespace

std::string VersionText() {
    std::string release;
    FormatVersion(release, kFileVersion);
    // QV_PROGRAM_VERSION is pasted as a literal beside the one before it; the #error above stops a
    // build that lacks it.
    std::string text = "quorvel-update-cli " QV_PROGRAM_VERSION ", firmware release " + release;
    if (kReleaseIsTestImage) text += " (a test image, not a firmware release)";
    return text;
}

std::optional<int> ParseCommandLine(int argc, const char* const* argv, Options& options,
                                    std::ostream& out, std::ostream& err) {
    CLI::App app{"Puts the firmware release this program carries onto Quorvel units.",
                 "quorvel-update-cli"};
    app.footer(kExitCodesText);
    // No subcommand still parses; it is refused after parsing with a message that names the four
    // commands.
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", VersionText(),
                         "Print the program's and the carried release's version");
    // Options of the program as a whole may also follow the command.
    app.fallthrough();

    // Kept as strings and turned into a count after parsing, because the value is optional.
    std::vector<std::string> simulate;
    CLI::Option* simulateOption =
        app.add_option("--simulate", simulate,
                       "Work on N simulated units (default 1) instead of the HID bus")
            ->expected(0, 1)
            ->type_name("N");

    CLI::Option* replayOption =
        app.add_option("--replay", options.replay,
                       "Work on the unit a recording (--record) was made of, as it answered then")
            ->type_name("FILE")
            ->excludes(simulateOption);
    app.add_flag("--replay-fast", options.replayFast,
                 "With --replay, give every answer at once rather than at the recorded pace")
        ->needs(replayOption);

    CLI::App* list = app.add_subcommand("list", "List the units on the bus and their firmware");
    list->fallthrough();
    list->add_flag("--json", options.json, "Print one JSON array on stdout");
    CLI::Option* listRecordOption =
        list->add_option("--record", options.record,
                         "Write every exchange with a unit to FILE (a further unit's beside it)")
            ->type_name("FILE");
    AddSelection(*list, options);

    CLI::App* update = app.add_subcommand("update", "Put the carried release onto a unit");
    update->fallthrough();
    CLI::Option* deviceOption =
        update->add_option("--device", options.device, "The unit's node (e.g. /dev/hidraw3)")
            ->type_name("NODE");
    CLI::Option* allOption =
        update->add_flag("--all", options.all, "Update every identified unit at once");
    // One names a single node and the other every unit, so they exclude each other.
    deviceOption->excludes(allOption);
    update->add_flag("--allow-older", options.allowOlder,
                     "Also put the release on a unit that runs a newer one");
    std::vector<std::string> wait;
    CLI::Option* waitOption =
        update->add_option("--wait", wait, "Wait up to SECONDS (default 30) for a unit to appear")
            ->expected(0, 1)
            ->type_name("SECONDS");
    CLI::Option* updateRecordOption = AddUnitOutput(*update, options);
    AddSelection(*update, options);

    CLI::App* verify = app.add_subcommand(
        "verify", "Check that a unit holds the carried release, writing nothing");
    verify->fallthrough();
    CLI::Option* verifyDevice =
        verify->add_option("--device", options.device, "The unit's node (e.g. /dev/hidraw3)")
            ->type_name("NODE");
    verify->add_flag("--all", options.all, "Verify every identified unit at once")
        ->excludes(verifyDevice);
    CLI::Option* verifyRecordOption = AddUnitOutput(*verify, options);
    AddSelection(*verify, options);

    CLI::App* station = app.add_subcommand(
        "station", "Update every unit as it is plugged in, until stopped (Ctrl+C)");
    station->fallthrough();
    station->add_flag("--allow-older", options.allowOlder,
                      "Also put the release on a unit that runs a newer one");
    station->add_flag("--skip-current", options.skipCurrent,
                      "Leave a unit that already holds the carried release as it is");
    station->add_flag("--json", options.json,
                      "Print events as JSON objects, one a line, on stdout");
    station->add_option("--log", options.logFile, "Append one JSON line per result to FILE")
        ->type_name("FILE")
        ->check(kNotEmpty);
    CLI::Option* stationRecordOption =
        station
            ->add_option("--record", options.record,
                         "Write every exchange with each unit to a file of its own beside FILE, "
                         "one per plugging, named after its port and the time it was found")
            ->type_name("FILE");
    AddSelection(*station, options);

    // Every CLI11 failure arrives as an exception: help and version requests, parse errors, and
    // the ValidationError that OptionalCount throws. Each branch below returns an exit code.
    try {
        app.parse(argc, argv);
        // count() is above zero whenever --simulate was given, with or without a value.
        if (simulateOption->count() > 0) {
            options.simulatedUnits =
                OptionalCount(*simulateOption, kDefaultSimulatedUnits, kMostSimulatedUnits);
        }
        if (waitOption->count() > 0) {
            // A day is long enough for anyone to find a cable.
            options.wait =
                std::chrono::seconds(OptionalCount(*waitOption, kDefaultWaitSeconds, 24 * 60 * 60));
        }
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        // Help counts as a successful run and ends with kExitUpdated.
        return kExitUpdated;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return kExitUpdated;
    } catch (const CLI::CallForVersion&) {
        out << VersionText() << "\n";
        return kExitUpdated;
    } catch (const CLI::ParseError& e) {
        // The library's message is passed through Printable before it is shown, because it can
        // quote what was typed.
        err << "quorvel-update-cli: " << Printable(e.what()) << "\n"
            << "Run with --help for the usage.\n";
        return kExitUsage;
    }

    // Either subcommand's --device counts here, because both bind options.device.
    if ((deviceOption->count() > 0 || verifyDevice->count() > 0) && options.device.empty()) {
        // An empty node (a script's lookup that found nothing) must not
        // fall back to the first unit on the bus.
        err << "quorvel-update-cli: --device: needs a node, e.g. /dev/hidraw3\n"
            << "Run with --help for the usage.\n";
        return kExitUsage;
    }
    if (replayOption->count() > 0 && options.replay.empty()) {
        // An empty recording (a script's variable left unset) must not mean
        // the real bus.
        err << "quorvel-update-cli: --replay: needs a recording to play back\n"
            << "Run with --help for the usage.\n";
        return kExitUsage;
    }
    // The sum of the four counts asks whether --record was given under any subcommand; only the
    // parsed one can be non-zero.
    if (listRecordOption->count() + updateRecordOption->count() + verifyRecordOption->count() +
                stationRecordOption->count() >
            0 &&
        options.record.empty()) {
        err << "quorvel-update-cli: --record: needs a file to write\n"
            << "Run with --help for the usage.\n";
        return kExitUsage;
    }
    if (list->parsed()) {
        options.command = Options::Command::kList;
    } else if (update->parsed()) {
        options.command = Options::Command::kUpdate;
    } else if (verify->parsed()) {
        options.command = Options::Command::kVerify;
    } else if (station->parsed()) {
        options.command = Options::Command::kStation;
    } else {
        // Reached when no subcommand was given, which require_subcommand(0, 1) lets through.
        err << "quorvel-update-cli: say what to do: list, update, verify or station.\n"
            << "Run with --help for the usage.\n";
        return kExitUsage;
    }
    // std::nullopt tells main to go on and run options.command.
    return std::nullopt;
}

}  // namespace qv::cli
