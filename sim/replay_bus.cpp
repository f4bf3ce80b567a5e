#include "sim/replay_bus.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <istream>
#include <utility>

#include "device/recording.h"

namespace qv::sim {
namespace {

using Json = nlohmann::json;

// Thrown inside the parser only; ParseRecording turns it into `why`.
struct BadLine {
    std::string what;
};

std::string Text(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) throw BadLine{std::string("no \"") + name + "\""};
    return it->get<std::string>();
}

std::uint16_t Id(const Json& object, const char* name) {
    const std::string text = Text(object, name);
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used, 16);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value > 0xFFFF) throw BadLine{std::string("bad \"") + name + "\""};
    return static_cast<std::uint16_t>(value);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

HidReport Report(const Json& object) {
    const std::string hex = Text(object, "report");
    if (hex.size() != 2 * kReportSize) {
        throw BadLine{"a report is " + std::to_string(kReportSize) + " bytes, not " +
                      std::to_string(hex.size() / 2)};
    }
    HidReport report{};
    for (std::size_t i = 0; i < kReportSize; ++i) {
        const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) throw BadLine{"a report holds something other than hex"};
        report[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return report;
}

std::size_t Count(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) {
        throw BadLine{std::string("no \"") + name + "\""};
    }
    return it->get<std::size_t>();
}

void ReadHeader(const Json& head, Recording& recording) {
    if (!head.is_object() || head.value("recording", std::string()) != kRecordingKind) {
        throw BadLine{"not a recording of a Quorvel unit"};
    }
    if (head.value("format", 0) != kRecordingFormat) {
        throw BadLine{"a recording of another format than " + std::to_string(kRecordingFormat)};
    }
    recording.program = Text(head, "program");
    recording.release = Text(head, "release");
    recording.imageSha256 = Text(head, "imageSha256");
    recording.system = Text(head, "system");
    recording.testImage = head.value("testImage", false);
    recording.unit.path = Text(head, "node");
    recording.unit.port = head.value("port", std::string());
    recording.unit.serial = head.value("serial", std::string());
    recording.unit.vendorId = Id(head, "vendorId");
    recording.unit.productId = Id(head, "productId");
}

RecordedExchange ReadExchange(const Json& line) {
    RecordedExchange e;
    if (!line.is_object()) throw BadLine{"not a JSON object"};
    const auto us = line.find("us");
    if (us == line.end() || !us->is_number_integer()) throw BadLine{"no \"us\""};
    e.us = us->get<std::int64_t>();
    const std::string dir = Text(line, "dir"), outcome = Text(line, "outcome");
    if (dir == "out") {
        e.kind = RecordedExchange::Kind::kWrite;
        if (outcome != "written" && outcome != "failed") throw BadLine{"a write " + outcome};
        e.written = outcome == "written";
        e.report = Report(line);
        return e;
    }
    if (dir != "in") throw BadLine{"\"dir\" is neither in nor out"};
    e.kind = RecordedExchange::Kind::kRead;
    if (outcome == "read") {
        e.result = ReadResult::kAnswered;
        e.report = Report(line);
    } else if (outcome == "timed out") {
        e.result = ReadResult::kTimedOut;
    } else if (outcome == "failed") {
        e.result = ReadResult::kFailed;
    } else if (outcome == "stopped") {
        e.result = ReadResult::kStopped;
    } else if (outcome == "short") {
        e.result = ReadResult::kFailed;
        e.shortLength = Count(line, "length");
    } else if (outcome == "dropped") {
        e.kind = RecordedExchange::Kind::kDrop;
        e.dropped = Count(line, "count");
    } else {
        throw BadLine{"a read " + outcome};
    }
    return e;
}

std::string Hex(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

constexpr const char* kSilent = "; the recorded unit answers no more";

class ReplayPort final : public HidPort {
public:
    explicit ReplayPort(ReplayBus& bus) : m_bus(bus) {}
    ~ReplayPort() override { m_bus.PortClosed(); }
    ReplayPort(const ReplayPort&) = delete;
    ReplayPort& operator=(const ReplayPort&) = delete;

    bool Write(const HidReport& report) override { return m_bus.PortWrite(report); }
    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop) override {
        return m_bus.PortRead(report, deadline, std::move(stop), m_shortLength);
    }
    std::size_t DiscardInput() override { return m_bus.PortDrop(); }
    std::size_t ShortAnswerLength() const override { return m_shortLength; }

private:
    ReplayBus& m_bus;
    std::size_t m_shortLength = 0;
};

}  // namespace

std::optional<Recording> ParseRecording(std::istream& text, std::string& why) {
    Recording recording;
    std::string line;
    std::size_t number = 0;
    try {
        while (std::getline(text, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            const Json parsed = Json::parse(line, nullptr, false);
            if (parsed.is_discarded()) throw BadLine{"not JSON"};
            if (number == 1) {
                ReadHeader(parsed, recording);
                continue;
            }
            RecordedExchange e = ReadExchange(parsed);
            e.line = number;
            recording.exchanges.push_back(e);
        }
    } catch (const BadLine& bad) {
        why = "line " + std::to_string(number) + ": " + bad.what;
        return std::nullopt;
    }
    if (number == 0) {
        why = "empty";
        return std::nullopt;
    }
    recording.lines = number;
    return recording;
}

std::optional<Recording> LoadRecording(const std::string& path, std::string& why) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = "cannot be read";
        return std::nullopt;
    }
    return ParseRecording(file, why);
}

ReplayWait SleepingReplayWait() {
    return [](std::chrono::steady_clock::time_point until, std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_until(lock, stop, until, [] { return false; });
    };
}

ReplayBus::ReplayBus(Recording recording, ReplayPace pace, ReplayWait wait,
                     std::function<Clock::time_point()> now)
    : m_recording(std::move(recording)),
      m_pace(pace),
      m_wait(std::move(wait)),
      m_now(std::move(now)) {}

ReplayBus::~ReplayBus() = default;

std::vector<HidInterfaceInfo> ReplayBus::Enumerate() {
    HidInterfaceInfo unit = m_recording.unit;
    unit.instance = "replay of " + unit.path;
    return {unit};
}

std::unique_ptr<HidPort> ReplayBus::Open(const std::string& path, OpenFailure* why) {
    std::lock_guard lock(m_mutex);
    OpenFailure failure = OpenFailure::kNone;
    if (path != m_recording.unit.path) {
        failure = OpenFailure::kGone;
    } else if (m_portOpen) {
        failure = OpenFailure::kBusy;
    }
    if (why != nullptr) *why = failure;
    if (failure != OpenFailure::kNone) return nullptr;
    m_portOpen = true;
    return std::make_unique<ReplayPort>(*this);
}

void ReplayBus::PortClosed() {
    std::lock_guard lock(m_mutex);
    m_portOpen = false;
}

std::size_t ReplayBus::WritesRecordedLocked() const {
    std::size_t writes = 0;
    for (const RecordedExchange& e : m_recording.exchanges) {
        writes += e.kind == RecordedExchange::Kind::kWrite;
    }
    return writes;
}

void ReplayBus::DivergeLocked(std::string what) {
    if (m_divergence.empty()) m_divergence = "replay: " + std::move(what) + kSilent;
}

ReplayBus::Clock::time_point ReplayBus::DueLocked(const RecordedExchange& e) const {
    // As long after the exchange before it as it came then: the program's
    // own time in between counts toward it, and is not spent twice.
    return m_lastAt + std::chrono::microseconds(std::max<std::int64_t>(0, e.us - m_lastUs));
}

void ReplayBus::DoneLocked(const RecordedExchange& e) {
    ++m_next;
    m_lastAt = m_now();
    m_lastUs = e.us;
}

void ReplayBus::WaitUntil(Clock::time_point until, const std::stop_token& stop) {
    if (m_pace == ReplayPace::kRecorded && !stop.stop_requested() && m_now() < until) {
        m_wait(until, stop);
    }
}

bool ReplayBus::PortWrite(const HidReport& report) {
    RecordedExchange e;
    Clock::time_point due;
    {
        std::lock_guard lock(m_mutex);
        const std::size_t write = ++m_writes;
        if (!m_divergence.empty()) return true;  // taken, and never answered
        const auto& exchanges = m_recording.exchanges;
        // Input the program did not drop where the recording did: nothing
        // of it reaches the unit.
        while (m_next < exchanges.size() &&
               exchanges[m_next].kind == RecordedExchange::Kind::kDrop) {
            ++m_next;
        }
        const std::string which = "write " + std::to_string(write);
        if (m_next == exchanges.size()) {
            DivergeLocked(which + " goes past the end of the recording, which has " +
                          std::to_string(WritesRecordedLocked()));
            return true;
        }
        e = exchanges[m_next];
        const std::string where = " (line " + std::to_string(e.line) + " of the recording)";
        if (e.kind != RecordedExchange::Kind::kWrite) {
            DivergeLocked(which + where + " was sent where the recording reads an answer");
            return true;
        }
        for (std::size_t i = 0; i < kReportSize; ++i) {
            if (report[i] != e.report[i]) {
                DivergeLocked(which + where + " differs at byte " + std::to_string(i) +
                              ": recorded " + Hex(e.report[i]) + ", sent " + Hex(report[i]));
                return true;
            }
        }
        // A write is not cut short by a stop; a long gap in the recording
        // (the program held up by its system) is not waited out in full.
        due = std::min(DueLocked(e), m_now() + kLongestWriteWait);
    }
    WaitUntil(due, {});
    std::lock_guard lock(m_mutex);
    DoneLocked(e);
    return e.written;
}

ReadResult ReplayBus::PortRead(HidReport& report, Clock::time_point deadline,
                               std::stop_token stop, std::size_t& shortLength) {
    shortLength = 0;
    RecordedExchange e;
    {
        std::lock_guard lock(m_mutex);
        const auto& exchanges = m_recording.exchanges;
        const bool past = m_next == exchanges.size();
        if (m_divergence.empty() && past) {
            DivergeLocked("a read after write " + std::to_string(m_writes) +
                          " goes past the end of the recording");
        } else if (m_divergence.empty() &&
                   exchanges[m_next].kind != RecordedExchange::Kind::kRead) {
            DivergeLocked("a read after write " + std::to_string(m_writes) + " (line " +
                          std::to_string(exchanges[m_next].line) +
                          " of the recording) came where the recording writes");
        }
        if (!m_divergence.empty()) {
            e.result = ReadResult::kTimedOut;
        } else {
            e = exchanges[m_next];
            deadline = std::min(deadline, DueLocked(e));
        }
    }
    // A silent unit keeps the read waiting to its deadline; no lock is held
    // meanwhile.
    WaitUntil(deadline, stop);
    if (stop.stop_requested()) return ReadResult::kStopped;
    std::lock_guard lock(m_mutex);
    if (!m_divergence.empty()) return ReadResult::kTimedOut;
    DoneLocked(e);
    if (e.result == ReadResult::kAnswered) report = e.report;
    shortLength = e.shortLength;
    return e.result;
}

std::size_t ReplayBus::PortDrop() {
    std::lock_guard lock(m_mutex);
    const auto& exchanges = m_recording.exchanges;
    if (!m_divergence.empty() || m_next == exchanges.size() ||
        exchanges[m_next].kind != RecordedExchange::Kind::kDrop) {
        return 0;
    }
    const RecordedExchange& e = exchanges[m_next];
    DoneLocked(e);
    return e.dropped;
}

std::string ReplayBus::Divergence() const {
    std::lock_guard lock(m_mutex);
    return m_divergence;
}

std::string ReplayBus::Verdict() const {
    std::lock_guard lock(m_mutex);
    if (!m_divergence.empty()) return m_divergence;
    const auto& exchanges = m_recording.exchanges;
    std::size_t next = m_next;
    while (next < exchanges.size() && exchanges[next].kind == RecordedExchange::Kind::kDrop) ++next;
    if (next == exchanges.size()) return {};
    const RecordedExchange& e = exchanges[next];
    return "replay: the run ended at line " + std::to_string(e.line) + " of the recording's " +
           std::to_string(m_recording.lines) + ", after write " + std::to_string(m_writes) +
           "; the rest was not played";
}

}  // namespace qv::sim
