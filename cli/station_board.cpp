#include "cli/station_board.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/unit_run.h"
#include "device/format_version.h"
#include "device/node_order.h"
#include "device/printable.h"
#include "update/update_procedure.h"

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace qv::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBarWidth = 20;
constexpr int kPortColumns = 12;
constexpr int kNodeColumns = 14;
constexpr int kSerialColumns = 16;
constexpr const char* kProgramPrefix = "quorvel-update-cli: ";

const char kGreen[] = "\x1b[32m";
const char kRed[] = "\x1b[31m";
const char kYellow[] = "\x1b[33m";
const char kPlain[] = "\x1b[0m";

// Columns a terminal line may fill; 0 when the terminal does not say. A
// line that wrapped would throw the redraw off by a line, so each is cut
// to fit.
int TerminalColumns(std::FILE* stream) {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!GetConsoleScreenBufferInfo(handle, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
#endif
}

// `text` cut to `columns` characters, never inside a UTF-8 sequence.
std::string Fitted(const std::string& text, int columns) {
    if (columns <= 0) return text;
    std::size_t shown = 0, at = 0;
    while (at < text.size()) {
        std::size_t next = at + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
            ++next;
        }
        if (++shown > static_cast<std::size_t>(columns)) break;
        at = next;
    }
    return text.substr(0, at);
}

// `text` filled up with spaces to `columns` characters, and one more.
std::string Column(const std::string& text, int columns) {
    int shown = 0;
    for (const char c : text) shown += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return text + std::string(static_cast<std::size_t>(std::max(columns - shown, 0) + 1), ' ');
}

std::string Version(std::uint16_t version) {
    std::string text;
    return FormatVersion(text, version);
}

std::string Elapsed(Clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    const int minutes = static_cast<int>(seconds) / 60;
    char text[24];
    std::snprintf(text, sizeof text, "%d:%04.1f", minutes, seconds - 60 * minutes);
    return text;
}

class StationBoard final : public Report {
public:
    StationBoard(const ReportStyle& style, std::FILE* results, std::FILE* terminal, SteadyNow now)
        : m_colour(style.colour), m_results(results), m_terminal(terminal), m_now(now) {}

    void Expect(const std::vector<std::string>&) override {}
    void Finish() override {}
    void List(const std::vector<ListedUnit>&) override {}

    void Arrived(const std::string& device, const std::string& port,
                 const std::string& serial) override {
        std::lock_guard lock(m_mutex);
        Line& line = LineFor(port.empty() ? device : port);
        line.device = device;
        line.serial = serial;
        line.state = PortState::kIdentifying;
        line.notLogged = false;
        line.done = 0;
        line.total = 0;
        line.start = m_now();
        line.detail.clear();
        ChangedLocked();
    }

    void UnitFound(const std::string& device, std::uint16_t version) override {
        std::lock_guard lock(m_mutex);
        Line* line = ByDeviceLocked(device);
        if (line == nullptr) return;
        line->state = PortState::kUpdating;
        line->detail = Version(version);
        ChangedLocked();
    }

    void Progress(const std::string& device, int done, int total) override {
        std::lock_guard lock(m_mutex);
        Line* line = ByDeviceLocked(device);
        if (line == nullptr) return;
        line->done = done;
        line->total = total;
        ChangedLocked();
    }

    void Result(const UnitOutcome& outcome) override {
        std::lock_guard lock(m_mutex);
        if (Line* line = ByDeviceLocked(outcome.device)) {
            line->state = StateOf(outcome);
            line->notLogged = !outcome.notLogged.empty();
            line->took = m_now() - line->start;
            line->detail = outcome.version ? Version(*outcome.version) : std::string();
            if (line->state != PortState::kUpdated && line->state != PortState::kCurrent &&
                line->state != PortState::kConfirmed) {
                line->detail = Printable(OneLine(outcome.message));
            }
            ChangedLocked();
        }
        if (m_results != nullptr) WriteText(m_results, ResultLine(outcome));
    }

    void Left(const std::string& device) override {
        std::lock_guard lock(m_mutex);
        Line* line = ByDeviceLocked(device);
        if (line == nullptr) return;
        line->state = PortState::kWaiting;
        line->device.clear();
        line->serial.clear();
        line->detail.clear();
        ChangedLocked();
    }

    void Tallied(const StationTally& tally) override {
        std::lock_guard lock(m_mutex);
        m_tally = tally;
        ChangedLocked();
    }

    void Notice(const std::string& text, int /*exitCode*/) override {
        std::lock_guard lock(m_mutex);
        DrawLocked(kProgramPrefix + Printable(OneLine(text)));
    }

    void Warning(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        DrawLocked(kProgramPrefix + std::string("warning: ") + Printable(OneLine(text)));
    }

    // The last picture stays, with the summary beneath it.
    void Summary(const StationTally& tally, int /*exitCode*/) override {
        std::lock_guard lock(m_mutex);
        m_tally = tally;
        DrawLocked();
        m_linesDrawn = 0;
        WriteText(m_terminal, kProgramPrefix + TallyText(tally) + "\n");
    }

    void Tick() override {
        std::lock_guard lock(m_mutex);
        if (m_owed && m_now() - m_lastDraw >= kBoardFrameMs) DrawLocked();
    }
    std::chrono::milliseconds TickInterval() const override { return kRedrawIntervalMs; }

private:
    struct Line {
        std::string key;  // its port path, or its node where the bus knows no port
        std::string device;
        std::string serial;
        PortState state = PortState::kWaiting;
        int done = 0, total = 0;
        Clock::time_point start{};
        Clock::duration took{};
        std::string detail;  // the version, or the message of its result
        bool notLogged = false;  // its result is not in the station's log
    };

    // The ports stay in their order on the hub, not in the order their
    // first units came.
    Line& LineFor(const std::string& key) {
        auto at = std::find_if(m_lines.begin(), m_lines.end(),
                               [&](const Line& l) { return !NaturalLess(l.key, key); });
        if (at != m_lines.end() && at->key == key) return *at;
        Line line;
        line.key = key;
        return *m_lines.insert(at, std::move(line));
    }

    Line* ByDeviceLocked(const std::string& device) {
        for (Line& line : m_lines) {
            if (!line.device.empty() && line.device == device) return &line;
        }
        return nullptr;
    }

    void ChangedLocked() {
        m_owed = true;
        if (m_now() - m_lastDraw >= kBoardFrameMs) DrawLocked();
    }

    // The status part of a port's line, and the colour of its first word.
    std::pair<std::string, const char*> Status(const Line& l) const {
        switch (l.state) {
            case PortState::kWaiting:
                return {"waiting", nullptr};
            case PortState::kIdentifying:
                return {"identifying", nullptr};
            case PortState::kUpdating: {
                const int total = l.total > 0 ? l.total : 1;
                const int filled = std::clamp(l.done * kBarWidth / total, 0, kBarWidth);
                std::string bar = "updating [";
                bar.append(static_cast<std::size_t>(filled), '#');
                bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
                char count[32];
                std::snprintf(count, sizeof count, "] %2d/%d", l.done, l.total);
                return {bar + count, nullptr};
            }
            case PortState::kUpdated:
                return {"OK " + l.detail + " in " + Elapsed(l.took), kGreen};
            case PortState::kCurrent:
                return {std::string(kAlreadyCurrentText) + " " + l.detail, kGreen};
            case PortState::kConfirmed:
                return {"confirmed " + l.detail, kGreen};
            case PortState::kFailed:
                return {"failed: " + l.detail, kRed};
            case PortState::kRefused:
                return {"refused: " + l.detail, kYellow};
            case PortState::kLeftAlone:
                return {"left alone: " + l.detail, kYellow};
        }
        return {{}, nullptr};
    }

    std::string TextOf(const Line& l, int columns) const {
        const std::string head = Column(Printable(l.key), kPortColumns) +
                                 Column(l.device.empty() ? "-" : Printable(l.device), kNodeColumns) +
                                 Column(l.serial.empty() ? "-" : Printable(l.serial), kSerialColumns);
        auto [status, colour] = Status(l);
        // First, where no narrow terminal cuts it off.
        if (l.notLogged) status = "not logged: " + status;
        const std::string whole = Fitted(head + status, columns);
        const std::size_t headSize = std::min(whole.size(), head.size());
        if (!m_colour || colour == nullptr || whole.size() <= headSize) return whole;
        return whole.substr(0, headSize) + colour + whole.substr(headSize) + kPlain;
    }

    // Rewrites the board in place; `above` goes where the board began,
    // pushing it down.
    void DrawLocked(const std::string& above = {}) {
        const int columns = TerminalColumns(m_terminal);
        // The last column left free: a terminal that wraps on it would
        // push the cursor onto a line of its own.
        const int usable = columns > 1 ? columns - 1 : 0;
        std::string out;
        if (m_linesDrawn > 0) out += "\x1b[" + std::to_string(m_linesDrawn) + "A";
        if (!above.empty()) out += "\r\x1b[2K" + above + "\n";
        for (const Line& line : m_lines) out += "\r\x1b[2K" + TextOf(line, usable) + "\n";
        out += "\r\x1b[2K" + Fitted(TallyText(m_tally), usable) + "\n";
        WriteText(m_terminal, out);
        m_linesDrawn = static_cast<int>(m_lines.size()) + 1;
        m_lastDraw = m_now();
        m_owed = false;
    }

    const bool m_colour;
    std::FILE* const m_results;
    std::FILE* const m_terminal;
    const SteadyNow m_now;
    std::mutex m_mutex;
    std::vector<Line> m_lines;  // in port order
    StationTally m_tally;
    int m_linesDrawn = 0;
    bool m_owed = true;  // something changed since the last frame
    Clock::time_point m_lastDraw{};
};

}  // namespace

PortState StateOf(const UnitOutcome& outcome) {
    if (outcome.message == kUnknownDeviceMessage) return PortState::kLeftAlone;
    switch (outcome.exitCode) {
        case kExitUpdated:
            if (outcome.message == kConfirmedText) return PortState::kConfirmed;
            return outcome.message == kAlreadyCurrentText ? PortState::kCurrent
                                                          : PortState::kUpdated;
        case kExitRefused:
            return PortState::kRefused;
        default:
            return PortState::kFailed;
    }
}

std::unique_ptr<Report> MakeStationBoard(const ReportStyle& style, std::FILE* results,
                                         std::FILE* terminal, SteadyNow now) {
    return std::make_unique<StationBoard>(style, results, terminal, now);
}

}  // namespace qv::cli
