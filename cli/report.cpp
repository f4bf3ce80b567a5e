#include "cli/report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <map>

#include "cli/cli_options.h"
#include "cli/station_board.h"
#include "device/format_version.h"
#include "device/printable.h"

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qv::cli {
namespace {

constexpr int kBarWidth = 30;
constexpr int kTenths = 10;

const char kGreen[] = "\x1b[32m";
const char kRed[] = "\x1b[31m";
const char kPlain[] = "\x1b[0m";

std::string Version(std::uint16_t version) {
    std::string text;
    return FormatVersion(text, version);
}

std::string Hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
    return text;
}

std::string Hex32(std::uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

constexpr const char* kNoUnitListedText = "no Quorvel unit found";
constexpr const char* kProgramPrefix = "quorvel-update-cli: ";

// snprintf into a string.
[[gnu::format(printf, 1, 2)]] std::string Printed(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// A column with nothing to show shows a dash, so the columns stay apart.
std::string OrDash(const std::string& text) {
    return text.empty() ? std::string(1, '-') : text;
}

// What a device did not tell is null, not an empty text.
nlohmann::json OrNull(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}


// Progress on stderr and results on stdout, for people.
class TextReport final : public Report {
public:
    TextReport(const ReportStyle& style, std::FILE* results, std::FILE* progress, SteadyNow now)
        : m_style(style), m_results(results), m_progress(progress), m_now(now) {}

    void Expect(const std::vector<std::string>& devices) override {
        std::lock_guard lock(m_mutex);
        for (const std::string& device : devices) UnitLocked(device);
    }

    void UnitFound(const std::string& device, std::uint16_t version) override {
        std::lock_guard lock(m_mutex);
        Unit& unit = UnitLocked(device);
        unit.start = m_now();
        unit.found = true;
        if (m_style.quiet) return;
        if (m_style.liveLines) {
            DrawLocked();
        } else {
            WriteText(m_progress, Printable(device) + ": Quorvel unit " + Version(version) + "\n");
        }
    }

    void Progress(const std::string& device, int done, int total) override {
        std::lock_guard lock(m_mutex);
        Unit& unit = UnitLocked(device);
        unit.done = done;
        unit.total = total;
        if (m_style.quiet || total <= 0) return;
        if (m_style.liveLines) {
            const auto now = m_now();
            if (now - m_lastDraw >= kRedrawIntervalMs) DrawLocked();
            return;
        }
        const int tenth = done * kTenths / total;
        if (tenth <= unit.tenthsShown) return;
        unit.tenthsShown = tenth;
        WriteText(m_progress, Printed("%s: %d%% (%d of %d)\n", Printable(device).c_str(),
                                      tenth * 100 / kTenths, done, total));
    }

    void Result(const UnitOutcome& outcome) override {
        std::lock_guard lock(m_mutex);
        Unit& unit = UnitLocked(outcome.device);
        unit.outcome = outcome;
        if (m_style.liveLines && !m_style.quiet) {
            // The live lines stay where they are until all are done; the
            // results follow them then.
            DrawLocked();
            return;
        }
        PrintResultLocked(outcome);
    }

    void Finish() override {
        std::lock_guard lock(m_mutex);
        if (!m_style.liveLines || m_style.quiet) return;
        DrawLocked();
        m_finished = true;
        for (const Unit& unit : m_units) {
            if (unit.outcome) PrintResultLocked(*unit.outcome);
        }
    }

    void List(const std::vector<ListedUnit>& units) override {
        std::lock_guard lock(m_mutex);
        if (units.empty()) TalkLocked(kNoUnitListedText);
        for (const ListedUnit& u : units) {
            const std::string kind = !u.opened      ? "(not opened)"
                                     : u.identified ? "Quorvel unit"
                                                    : "Unknown device !";
            const std::string version =
                u.version ? Version(*u.version) + " (" + Hex16(*u.version) + ")" : "no answer";
            const std::string update = u.updateRefused ? "refused: " + u.why : "would update";
            WriteText(
                m_results,
                Printed("%-14s %-10s %-14s %-17s %-16s %s\n", Printable(u.device).c_str(),
                        OrDash(Printable(u.port)).c_str(), OrDash(Printable(u.serial)).c_str(),
                        kind.c_str(), version.c_str(), Printable(update).c_str()));
        }
    }

    void Notice(const std::string& text, int /*exitCode*/) override {
        std::lock_guard lock(m_mutex);
        TalkLocked(OneLine(text));
    }

    void Warning(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        TalkLocked("warning: " + OneLine(text));
    }

    void Info(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        TalkLocked(OneLine(text));
    }

    void Summary(const StationTally& tally, int /*exitCode*/) override {
        std::lock_guard lock(m_mutex);
        TalkLocked(TallyText(tally));
    }

private:
    struct Unit {
        std::string device;
        bool found = false;
        std::chrono::steady_clock::time_point start{};
        int done = 0, total = 0;
        int tenthsShown = 0;
        std::optional<UnitOutcome> outcome;
    };

    Unit& UnitLocked(const std::string& device) {
        for (Unit& u : m_units) {
            if (u.device == device) return u;
        }
        Unit unit;
        unit.device = device;
        m_units.push_back(std::move(unit));
        return m_units.back();
    }

    void PrintResultLocked(const UnitOutcome& outcome) {
        WriteText(m_results, ResultLine(outcome));
    }

    // A line of the program's own on stderr. While live lines are up it goes
    // above them, and they are drawn again below it.
    void TalkLocked(const std::string& text) {
        const std::string line = kProgramPrefix + Printable(text) + "\n";
        if (m_linesDrawn > 0 && !m_finished) {
            DrawLocked(line);
        } else {
            WriteText(m_progress, line);
        }
    }

    std::string LineLocked(const Unit& u) const {
        const int total = u.total > 0 ? u.total : 1;
        const int filled = std::clamp(u.done * kBarWidth / total, 0, kBarWidth);
        const auto end = m_now();
        const double seconds = std::chrono::duration<double>(end - u.start).count();
        char elapsed[24];
        std::snprintf(elapsed, sizeof elapsed, "%d:%04.1f", static_cast<int>(seconds) / 60,
                      seconds - 60 * (static_cast<int>(seconds) / 60));
        std::string line = Printable(u.device) + "  [";
        if (m_style.colour) line += kGreen;
        line.append(static_cast<std::size_t>(filled), '#');
        if (m_style.colour) line += kPlain;
        line.append(static_cast<std::size_t>(kBarWidth - filled), '.');
        char count[32];
        std::snprintf(count, sizeof count, "]  %2d/%d", u.done, u.total);
        line += count;
        // A unit never reached has no time of its own.
        if (u.found) line += std::string("  ") + elapsed;
        if (u.outcome) {
            const bool ok = u.outcome->exitCode == kExitUpdated;
            line += "  ";
            if (m_style.colour) line += ok ? kGreen : kRed;
            // verify's pages were all checked: its unit matches, it was
            // not updated.
            line += ok && u.outcome->differingPages ? "matches" : Verdict(u.outcome->exitCode);
            if (m_style.colour) line += kPlain;
        }
        return line;
    }

    // Rewrites the block of live lines in place, one per unit; `above` is
    // a line that goes where the block began, pushing it down.
    void DrawLocked(const std::string& above = {}) {
        std::string out;
        if (m_linesDrawn > 0) out += "\x1b[" + std::to_string(m_linesDrawn) + "A";
        if (!above.empty()) out += "\r\x1b[2K" + above;
        for (const Unit& u : m_units) {
            // A unit expected but not found yet has no line of its own yet.
            if (u.found || u.outcome) out += "\r\x1b[2K" + LineLocked(u) + "\n";
        }
        WriteText(m_progress, out);
        m_linesDrawn = static_cast<int>(std::count_if(
            m_units.begin(), m_units.end(), [](const Unit& u) { return u.found || u.outcome; }));
        m_lastDraw = m_now();
    }

    const ReportStyle m_style;
    std::FILE* const m_results;
    std::FILE* const m_progress;
    const SteadyNow m_now;
    std::mutex m_mutex;
    std::vector<Unit> m_units;  // in the order they were first heard of
    int m_linesDrawn = 0;
    bool m_finished = false;  // the block is final, the results are below it
    std::chrono::steady_clock::time_point m_lastDraw{};
};

// One JSON object a line on stdout for every event, for machines.
class JsonReport final : public Report {
public:
    JsonReport(std::FILE* results, bool quiet) : m_results(results), m_quiet(quiet) {}

    void Expect(const std::vector<std::string>&) override {}
    void UnitFound(const std::string& device, std::uint16_t version) override {
        if (m_quiet) return;
        Emit({{"event", "unit"},
              {"device", device},
              {"version", Version(version)},
              {"version_code", Hex16(version)}});
    }
    void Progress(const std::string& device, int done, int total) override {
        if (m_quiet) return;
        Emit({{"event", "progress"}, {"device", device}, {"done", done}, {"total", total}});
    }
    void Result(const UnitOutcome& o) override {
        nlohmann::json event = {
            {"event", "result"},       {"device", o.device},     {"ok", o.exitCode == kExitUpdated},
            {"exit_code", o.exitCode}, {"message", o.message},   {"checksum", nullptr},
            {"version", nullptr},      {"version_code", nullptr}};
        event["port"] = OrNull(o.port);
        event["serial"] = OrNull(o.serial);
        if (o.differingPages) event["differing_pages"] = *o.differingPages;
        if (o.checksum) event["checksum"] = Hex32(*o.checksum);
        if (o.versionBefore) event["version_before"] = Version(*o.versionBefore);
        if (!o.notLogged.empty()) event["logged"] = false;
        if (o.version) {
            event["version"] = Version(*o.version);
            event["version_code"] = Hex16(*o.version);
        }
        Emit(event);
    }
    void Finish() override {}
    void List(const std::vector<ListedUnit>& units) override {
        nlohmann::json list = nlohmann::json::array();
        for (const ListedUnit& u : units) {
            nlohmann::json entry = {{"device", u.device},
                                    {"port", OrNull(u.port)},
                                    {"serial", OrNull(u.serial)},
                                    {"opened", u.opened},
                                    {"identified", u.identified},
                                    {"type", nullptr},
                                    {"version", nullptr},
                                    {"version_code", nullptr},
                                    {"update_refused", u.updateRefused},
                                    {"why", u.updateRefused ? nlohmann::json(u.why) : nullptr}};
            if (u.type) entry["type"] = Hex16(*u.type);
            if (u.version) {
                entry["version"] = Version(*u.version);
                entry["version_code"] = Hex16(*u.version);
            }
            list.push_back(std::move(entry));
        }
        Emit(list);
    }
    void Notice(const std::string& text, int exitCode) override {
        Emit({{"event", "error"}, {"message", text}, {"exit_code", exitCode}});
    }
    void Warning(const std::string& text) override {
        Emit({{"event", "warning"}, {"message", text}});
    }
    void Info(const std::string& text) override { Emit({{"event", "info"}, {"message", text}}); }
    void Arrived(const std::string& device, const std::string& port,
                 const std::string& serial) override {
        Emit({{"event", "arrived"},
              {"device", device},
              {"port", OrNull(port)},
              {"serial", OrNull(serial)}});
    }
    void Left(const std::string& device) override { Emit({{"event", "left"}, {"device", device}}); }
    void Summary(const StationTally& tally, int exitCode) override {
        Emit({{"event", "summary"},
              {"done", tally.done},
              {"failed", tally.failed},
              {"refused", tally.refused},
              {"exit_code", exitCode}});
    }

private:
    void Emit(const nlohmann::json& value) {
        // Whatever the device said, the output stays valid UTF-8 JSON.
        const std::string line =
            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard lock(m_mutex);
        WriteText(m_results, line + "\n");
    }

    std::FILE* const m_results;
    const bool m_quiet;  // the results and what ends or warns, no progress
    std::mutex m_mutex;
};

}  // namespace

const char* Verdict(int exitCode) {
    switch (exitCode) {
        case kExitUpdated:
            return "updated";
        case kExitNoUnit:
            return "not reached";
        case kExitRefused:
            return "refused";
        case kExitDiffers:
            return "differs";
        default:
            return "failed";
    }
}

std::string TallyText(const StationTally& tally) {
    return Printed("%d done, %d failed, %d refused, %.0f per hour", tally.done, tally.failed,
                   tally.refused, tally.perHour);
}

void WriteText(std::FILE* stream, const std::string& text) {
    if (std::ferror(stream)) return;
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

std::string ResultLine(const UnitOutcome& outcome) {
    const std::string unlogged = outcome.notLogged.empty() ? "" : " (not logged)";
    return Printable(outcome.device) + ": " + Printable(OneLine(outcome.message)) + unlogged +
           "\n";
}

std::string OneLine(const std::string& message) {
    std::string line = message;
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

namespace {

// Whether the stream is a terminal that shows the live lines' escape
// sequences.
bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    // Windows counts any character device as a terminal (NUL too), and its
    // console prints escape sequences as they are until asked to act on
    // them. A console that cannot be asked (before Windows 10) gets the
    // progress as a file does.
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return false;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

}  // namespace

ReportStyle StyleFor(bool json, bool quiet, std::FILE* progressStream, std::FILE* resultsStream) {
    ReportStyle style;
    style.json = json;
    style.quiet = quiet;
    const bool terminal = IsTerminal(progressStream);
    style.liveLines = terminal && !json;
    const char* noColour = std::getenv("NO_COLOR");
    style.colour = style.liveLines && noColour == nullptr;
    style.resultsOnTerminal = resultsStream != nullptr && IsTerminal(resultsStream);
    return style;
}

std::unique_ptr<Report> MakeReport(const ReportStyle& style, std::FILE* results,
                                   std::FILE* progress, SteadyNow now) {
    if (style.json) return std::make_unique<JsonReport>(results, style.quiet);
    if (style.board) {
        return MakeStationBoard(style, style.resultsOnTerminal ? nullptr : results, progress, now);
    }
    return std::make_unique<TextReport>(style, results, progress, now);
}

}  // namespace qv::cli
