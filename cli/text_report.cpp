#include "cli/text_report.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/output_text.h"
#include "cli/redrawn_block.h"
#include "cli/terminal.h"
#include "device/printable.h"

namespace qv::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBarWidth = 30;
constexpr int kTenths = 10;
constexpr const char* kNoUnitListedText = "no Quorvel unit found";

// What the output has been told of one unit.
struct UnitSeen {
    std::string device;
    bool found = false;
    Clock::time_point start{};
    int done = 0, total = 0;
    int tenthsShown = 0;
    std::optional<UnitOutcome> outcome;
    bool plugged = false;  // a station's: its result line names its port and serial

    // A unit expected but not found yet has no live line of its own yet.
    bool HasLiveLine() const { return found || outcome.has_value(); }
};

// The units in the order they were first heard of.
class UnitsSeen {
public:
    UnitSeen& Of(const std::string& device) {
        for (UnitSeen& u : m_units) {
            if (u.device == device) return u;
        }
        UnitSeen unit;
        unit.device = device;
        m_units.push_back(std::move(unit));
        return m_units.back();
    }
    const std::vector<UnitSeen>& All() const { return m_units; }

private:
    std::vector<UnitSeen> m_units;
};

// A unit's live line: its bar, its count, its time and, at its end, its
// verdict.
std::string LiveLine(const UnitSeen& u, Clock::time_point now, bool colour) {
    const int total = u.total > 0 ? u.total : 1;
    const int filled = std::clamp(u.done * kBarWidth / total, 0, kBarWidth);
    std::string line = Printable(u.device) + "  [";
    if (colour) line += kGreen;
    line.append(static_cast<std::size_t>(filled), '#');
    if (colour) line += kPlain;
    line.append(static_cast<std::size_t>(kBarWidth - filled), '.');
    line += Printed("]  %2d/%d", u.done, u.total);
    // A unit never reached has no time of its own.
    if (u.found) line += "  " + ElapsedText(now - u.start);
    if (u.outcome) {
        const bool ok = u.outcome->exitCode == kExitUpdated;
        line += "  ";
        if (colour) line += ok ? kGreen : kRed;
        // verify's pages were all checked: its unit matches, it was not
        // updated.
        line += ok && u.outcome->differingPages ? "matches" : Verdict(u.outcome->exitCode);
        if (colour) line += kPlain;
    }
    return line;
}

// Progress as lines of their own, for a file or a pipe: one each tenth of
// the way, none for a step within the tenth already told.
std::optional<std::string> ProgressLine(UnitSeen& u) {
    const int tenth = u.done * kTenths / u.total;
    if (tenth <= u.tenthsShown) return std::nullopt;
    u.tenthsShown = tenth;
    return Printed("%s: %d%% (%d of %d)\n", Printable(u.device).c_str(), tenth * 100 / kTenths,
                   u.done, u.total);
}

// `list`'s line for one interface.
std::string ListLine(const ListedUnit& u) {
    const std::string kind = !u.opened      ? "(not opened)"
                             : u.identified ? "Quorvel unit"
                                            : "Unknown device !";
    const std::string version =
        u.version ? VersionText(*u.version) + " (" + Printed("0x%04X", unsigned{*u.version}) + ")"
                  : "no answer";
    const std::string update = u.updateRefused ? "refused: " + u.why : "would update";
    return Printed("%-14s %-10s %-14s %-17s %-16s %s\n", Printable(u.device).c_str(),
                   OrDash(Printable(u.port)).c_str(), OrDash(Printable(u.serial)).c_str(),
                   kind.c_str(), version.c_str(), Printable(update).c_str());
}

std::string ResultLineOf(const UnitSeen& u) {
    return u.plugged ? StationResultLine(*u.outcome) : ResultLine(*u.outcome);
}

// Progress on stderr and results on stdout, for people.
class TextReport final : public Report {
public:
    TextReport(const ReportStyle& style, std::FILE* results, std::FILE* progress, SteadyNow now)
        : m_style(style), m_results(results), m_progress(progress), m_now(now) {}

    void Expect(const std::vector<std::string>& devices) override {
        std::lock_guard lock(m_mutex);
        for (const std::string& device : devices) m_units.Of(device);
    }

    void UnitFound(const std::string& device, std::uint16_t version) override {
        std::lock_guard lock(m_mutex);
        UnitSeen& unit = m_units.Of(device);
        unit.start = m_now();
        unit.found = true;
        if (m_style.quiet) return;
        if (m_style.liveLines) {
            DrawLocked();
        } else {
            WriteText(m_progress,
                      Printable(device) + ": Quorvel unit " + VersionText(version) + "\n");
        }
    }

    void Progress(const std::string& device, int done, int total) override {
        std::lock_guard lock(m_mutex);
        UnitSeen& unit = m_units.Of(device);
        unit.done = done;
        unit.total = total;
        if (m_style.quiet || total <= 0) return;
        if (!m_style.liveLines) {
            if (const auto line = ProgressLine(unit)) WriteText(m_progress, *line);
        } else if (m_now() - m_lastDraw >= kRedrawIntervalMs) {
            DrawLocked();
        }
    }

    // A station's unit at a node: a plugging of its own, whose progress
    // is told from its start, whatever an earlier one at that node got to.
    void Arrived(const std::string& device, const std::string& /*port*/,
                 const std::string& /*serial*/) override {
        std::lock_guard lock(m_mutex);
        UnitSeen& unit = m_units.Of(device);
        unit = UnitSeen{};
        unit.device = device;
        unit.plugged = true;
    }

    void Result(const UnitOutcome& outcome) override {
        std::lock_guard lock(m_mutex);
        UnitSeen& unit = m_units.Of(outcome.device);
        unit.outcome = outcome;
        if (m_style.liveLines && !m_style.quiet) {
            // The live lines stay where they are until all are done; the
            // results follow them then.
            DrawLocked();
            return;
        }
        WriteText(m_results, ResultLineOf(unit));
    }

    void Finish() override {
        std::lock_guard lock(m_mutex);
        if (!m_style.liveLines || m_style.quiet) return;
        DrawLocked();
        m_block.Leave();
        for (const UnitSeen& unit : m_units.All()) {
            if (unit.outcome) WriteText(m_results, ResultLineOf(unit));
        }
    }

    void List(const std::vector<ListedUnit>& units) override {
        std::lock_guard lock(m_mutex);
        if (units.empty()) TalkLocked(kNoUnitListedText);
        for (const ListedUnit& u : units) WriteText(m_results, ListLine(u));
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
    // A line of the program's own on stderr. While live lines are up it goes
    // above them, and they are drawn again below it.
    void TalkLocked(const std::string& text) {
        const std::string line = kProgramPrefix + Printable(text);
        if (m_block.Drawn()) {
            DrawLocked(line);
        } else {
            WriteText(m_progress, line + "\n");
        }
    }

    void DrawLocked(const std::string& above = {}) {
        const auto now = m_now();
        std::vector<std::string> lines;
        for (const UnitSeen& u : m_units.All()) {
            if (u.HasLiveLine()) lines.push_back(LiveLine(u, now, m_style.colour));
        }
        WriteText(m_progress, m_block.Redraw(lines, SizeOf(m_progress), above));
        m_lastDraw = now;
    }

    const ReportStyle m_style;
    std::FILE* const m_results;
    std::FILE* const m_progress;
    const SteadyNow m_now;
    std::mutex m_mutex;
    UnitsSeen m_units;
    RedrawnBlock m_block;  // left once final, with the results below it
    Clock::time_point m_lastDraw{};
};

}  // namespace

std::unique_ptr<Report> MakeTextReport(const ReportStyle& style, std::FILE* results,
                                       std::FILE* progress, SteadyNow now) {
    return std::make_unique<TextReport>(style, results, progress, now);
}

}  // namespace qv::cli
