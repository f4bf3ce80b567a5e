#include "cli/station_board.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/board_layout.h"
#include "cli/cli_options.h"
#include "cli/output_text.h"
#include "cli/redrawn_block.h"
#include "cli/terminal.h"
#include "device/node_order.h"
#include "device/printable.h"
#include "update/update_procedure.h"

namespace qv::cli {
namespace {

using Clock = std::chrono::steady_clock;

// What the board knows of one port.
struct Port {
    std::string key;  // its port path, or its node where the bus knows no port
    std::string device;
    std::string serial;
    PortState state = PortState::kWaiting;
    int done = 0, total = 0;
    Clock::time_point start{};
    Clock::duration took{};
    std::string detail;      // the version, or the message of its result
    bool notLogged = false;  // its result is not in the station's log
};

// The ports a unit has been seen at, in their order on the hub (not in
// the order their first units came), each as the station's events left it.
class Ports {
public:
    void Arrived(const std::string& device, const std::string& port, const std::string& serial,
                 Clock::time_point now) {
        Port& p = ByKey(port.empty() ? device : port);
        p.device = device;
        p.serial = serial;
        p.state = PortState::kIdentifying;
        p.notLogged = false;
        p.done = 0;
        p.total = 0;
        p.start = now;
        p.detail.clear();
    }

    bool Found(const std::string& device, std::uint16_t version) {
        Port* p = ByDevice(device);
        if (p == nullptr) return false;
        p->state = PortState::kUpdating;
        p->detail = VersionText(version);
        return true;
    }

    bool Stepped(const std::string& device, int done, int total) {
        Port* p = ByDevice(device);
        if (p == nullptr) return false;
        p->done = done;
        p->total = total;
        return true;
    }

    bool Ended(const UnitOutcome& outcome, Clock::time_point now) {
        Port* p = ByDevice(outcome.device);
        if (p == nullptr) return false;
        p->state = StateOf(outcome);
        p->notLogged = !outcome.notLogged.empty();
        p->took = now - p->start;
        p->detail = outcome.version ? VersionText(*outcome.version) : std::string();
        if (p->state != PortState::kUpdated && p->state != PortState::kCurrent &&
            p->state != PortState::kConfirmed) {
            p->detail = Printable(OneLine(outcome.message));
        }
        return true;
    }

    bool Left(const std::string& device) {
        Port* p = ByDevice(device);
        if (p == nullptr) return false;
        p->state = PortState::kWaiting;
        p->device.clear();
        p->serial.clear();
        p->detail.clear();
        return true;
    }

    const std::vector<Port>& All() const { return m_ports; }

private:
    Port& ByKey(const std::string& key) {
        auto at = std::find_if(m_ports.begin(), m_ports.end(),
                               [&](const Port& p) { return !NaturalLess(p.key, key); });
        if (at != m_ports.end() && at->key == key) return *at;
        Port port;
        port.key = key;
        return *m_ports.insert(at, std::move(port));
    }

    Port* ByDevice(const std::string& device) {
        for (Port& p : m_ports) {
            if (!p.device.empty() && p.device == device) return &p;
        }
        return nullptr;
    }

    std::vector<Port> m_ports;
};

// What a port's line says: its status, the message of a result that went
// wrong, and their colour.
BoardLine LineOf(const Port& p) {
    BoardLine line{Printable(p.key), OrDash(Printable(p.device)), OrDash(Printable(p.serial)), {}};
    const auto says = [&line](std::string status, const char* colour, std::string message = {}) {
        line.status = std::move(status);
        line.colour = colour;
        line.message = std::move(message);
    };
    switch (p.state) {
        case PortState::kWaiting:
            says("waiting", nullptr);
            break;
        case PortState::kIdentifying:
            says("identifying", nullptr);
            break;
        case PortState::kUpdating:
            says(UpdatingStatus(p.done, p.total), nullptr);
            break;
        case PortState::kUpdated:
            says("OK " + p.detail + " in " + ElapsedText(p.took), kGreen);
            break;
        case PortState::kCurrent:
            says(std::string(kAlreadyCurrentText) + " " + p.detail, kGreen);
            break;
        case PortState::kConfirmed:
            says("confirmed " + p.detail, kGreen);
            break;
        case PortState::kFailed:
            says("failed:", kRed, p.detail);
            break;
        case PortState::kRefused:
            says("refused:", kYellow, p.detail);
            break;
        case PortState::kNotIdentified:
            says("not identified:", kYellow, p.detail);
            break;
        case PortState::kNotUpdated:
            says("not updated", kYellow);
            break;
    }
    // First, where no narrow terminal cuts it off.
    if (p.notLogged) line.status = "not logged: " + line.status;
    return line;
}

// The station's events kept per port, and drawn in place on a terminal a
// few times a second at most.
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
        m_ports.Arrived(device, port, serial, m_now());
        ChangedLocked();
    }

    void UnitFound(const std::string& device, std::uint16_t version) override {
        std::lock_guard lock(m_mutex);
        if (m_ports.Found(device, version)) ChangedLocked();
    }

    void Progress(const std::string& device, int done, int total) override {
        std::lock_guard lock(m_mutex);
        if (m_ports.Stepped(device, done, total)) ChangedLocked();
    }

    void Result(const UnitOutcome& outcome) override {
        std::lock_guard lock(m_mutex);
        if (m_ports.Ended(outcome, m_now())) ChangedLocked();
        if (m_results != nullptr) WriteText(m_results, StationResultLine(outcome));
    }

    void Left(const std::string& device) override {
        std::lock_guard lock(m_mutex);
        if (m_ports.Left(device)) ChangedLocked();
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

    // The last picture stays, with the summary beneath it, and whole: its
    // rows that did not fit go up into the terminal's scrollback, once.
    void Summary(const StationTally& tally, int /*exitCode*/) override {
        std::lock_guard lock(m_mutex);
        m_tally = tally;
        DrawLocked({}, /*whole=*/true);
        m_block.Leave();
        WriteText(m_terminal, kProgramPrefix + TallyText(tally) + "\n");
    }

    // Also where the terminal has changed its size (SIGWINCH) since the last
    // picture, which it has wrapped anew: drawn again at once, to the new
    // size.
    void Tick() override {
        std::lock_guard lock(m_mutex);
        const bool resized = m_block.Drawn() && SizeOf(m_terminal) != m_block.DrawnAt();
        if (resized || (m_owed && m_now() - m_lastDraw >= kBoardFrameMs)) DrawLocked();
    }
    std::chrono::milliseconds TickInterval() const override { return kRedrawIntervalMs; }

private:
    void ChangedLocked() {
        m_owed = true;
        if (m_now() - m_lastDraw >= kBoardFrameMs) DrawLocked();
    }

    // Rewrites the board in place; `above` goes where the board began,
    // pushing it down. `whole`: every row, however few the terminal has.
    void DrawLocked(const std::string& above = {}, bool whole = false) {
        std::vector<BoardLine> lines;
        for (const Port& p : m_ports.All()) lines.push_back(LineOf(p));
        const TerminalSize size = SizeOf(m_terminal);
        const std::vector<std::string> rows = LayOutBoard(
            lines, TallyText(m_tally), whole ? TerminalSize{size.columns, 0} : size, m_colour);
        WriteText(m_terminal, m_block.Redraw(rows, size, above));
        m_lastDraw = m_now();
        m_owed = false;
    }

    const bool m_colour;
    std::FILE* const m_results;
    std::FILE* const m_terminal;
    const SteadyNow m_now;
    std::mutex m_mutex;
    Ports m_ports;
    StationTally m_tally;
    RedrawnBlock m_block;
    bool m_owed = true;  // something changed since the last frame
    Clock::time_point m_lastDraw{};
};

}  // namespace

PortState StateOf(const UnitOutcome& outcome) {
    if (outcome.notIdentified) return PortState::kNotIdentified;
    if (outcome.exitCode >= kExitSignalBase) return PortState::kNotUpdated;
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
