/*
 * Parses a recording, a text of JSON lines whose first non-empty line is a header and whose later
 * lines are exchanges or one closing result, into a Recording, and plays that recording back as a
 * HID bus with one unit on it. ReplayBus hands out one ReplayPort at a time, and each write, read
 * or drop on that port uses up the next recorded exchange in order. Sent bytes are checked against
 * the recorded ones, and under the recorded pace the recorded gaps are waited out. At the first
 * mismatch the bus keeps a divergence message and from then on acts as a silent unit: writes are
 * accepted and reads time out. Verdict then names either the divergence or the first exchange that
 * was not played.
 */
#include "sim/replay_bus.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "device/recording.h"
#include "device/stop.h"

namespace qv::sim {
namespace {

using Json = nlohmann::json;

// Thrown inside the parser only; ParseRecording turns it into `why`.
struct BadLine {
    // The message without its line; ParseRecordingBytes puts "line N: " in front of it.
    std::string what;
};

// Wraps a field name for messages: Quoted("us") gives "us" with its double quotes.
std::string Quoted(const char* name) {
    return std::string("\"") + name + "\"";
}

// A field that must be there. What it holds is never repeated in a
// message, only what kind of value it is: a recording is outside text.
const Json& Field(const Json& object, const char* name) {
    // A missing field becomes a BadLine that names it, such as: no "format".
    const auto it = object.find(name);
    if (it == object.end()) throw BadLine{"no " + Quoted(name)};
    return *it;
}

// Any number type, including integers and floats, reads as "a number"; whatever matches nothing
// here is called null.
const char* KindOf(const Json& value) {
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "true or false";
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    return "null";
}

// An integer kind also accepts unsigned integers, because nlohmann stores a non-negative whole
// number read from text as number_unsigned; a plain type comparison would reject 5. A float such
// as 5.0 is still refused.
const Json& Typed(const Json& object, const char* name, Json::value_t kind, const char* what) {
    const Json& value = Field(object, name);
    const bool fits =
        kind == Json::value_t::number_integer ? value.is_number_integer() : value.type() == kind;
    if (!fits) {
        throw BadLine{Quoted(name) + " is " + KindOf(value) + ", not " + what};
    }
    return value;
}

std::string Text(const Json& object, const char* name) {
    return Typed(object, name, Json::value_t::string, "a string").get<std::string>();
}

// A whole number from `least` to `most`.
std::int64_t Whole(const Json& object, const char* name, std::int64_t least, std::int64_t most) {
    // Above INT64_MAX, get<std::int64_t> would wrap to a negative number and be reported as too
    // small, so values that large are caught first. For example, 18446744073709551615 would
    // otherwise read as -1.
    const Json& value = Typed(object, name, Json::value_t::number_integer, "a whole number");
    // Above the signed range it is out of range all the same.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(most)) {
        throw BadLine{Quoted(name) + " is out of range (" + std::to_string(least) + " to " +
                      std::to_string(most) + ")"};
    }
    // Both bounds are inclusive.
    const std::int64_t number = value.get<std::int64_t>();
    if (number < least || number > most) {
        throw BadLine{Quoted(name) + " is out of range (" + std::to_string(least) + " to " +
                      std::to_string(most) + ")"};
    }
    return number;
}

// The text must begin with a lower-case "0x" and be read in full as hex no greater than 0xFFFF:
// "0x0079" gives 0x79, while "0X79", "79", "0x79 " and "0x10000" are all refused.
std::uint16_t Id(const Json& object, const char* name) {
    const std::string text = Text(object, name);
    std::size_t used = 0;
    unsigned long value = 0;
    // stoul throws when there are no digits or the value overflows; setting used to 0 sends both
    // cases to the same message.
    try {
        value = std::stoul(text, &used, 16);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.rfind("0x", 0) != 0 || used != text.size() || value > 0xFFFF) {
        throw BadLine{Quoted(name) + " is not a USB id such as 0x0079"};
    }
    return static_cast<std::uint16_t>(value);
}

// Accepts either case; -1 marks anything that is not a hex digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

HidReport Report(const Json& object) {
    const std::string hex = Text(object, "report");
    // An odd length is checked before the size check, so that it gets a message of its own instead
    // of a byte count rounded down.
    if (hex.size() % 2 != 0) {
        throw BadLine{"\"report\" has an odd number of hex digits (" + std::to_string(hex.size()) +
                      ")"};
    }
    if (hex.size() != 2 * kReportSize) {
        throw BadLine{"a report is " + std::to_string(kReportSize) + " bytes, not " +
                      std::to_string(hex.size() / 2)};
    }
    HidReport report{};
    for (std::size_t i = 0; i < kReportSize; ++i) {
        const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) throw BadLine{"a report holds something other than hex"};
        // Two digits make one byte: "7f" gives 7 * 16 + 15 = 127.
        report[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return report;
}

// Reads the first non-empty line. It must be an object that names itself a recording of the right
// kind and has a format within the range this program reads. Every listed field is required;
// format 2 and later also require "command".
void ReadHeader(const Json& head, Recording& recording) {
    if (!head.is_object()) throw BadLine{"not a recording of a Quorvel unit"};
    const auto kind = head.find("recording");
    if (kind == head.end() || !kind->is_string() || *kind != kRecordingKind) {
        throw BadLine{"not a recording of a Quorvel unit"};
    }
    const Json& format = Field(head, "format");
    if (!format.is_number_integer() || format.get<std::int64_t>() < kOldestRecordingFormat ||
        format.get<std::int64_t>() > kRecordingFormat) {
        throw BadLine{"\"format\" is not one this program reads (" +
                      std::to_string(kOldestRecordingFormat) + " to " +
                      std::to_string(kRecordingFormat) + ")"};
    }
    // Safe to narrow, since the range check above has passed.
    recording.format = format.get<int>();
    recording.program = Text(head, "program");
    recording.release = Text(head, "release");
    // Any text: a recording made with another image says so in a warning.
    recording.imageSha256 = Text(head, "imageSha256");
    recording.system = Text(head, "system");
    recording.testImage =
        Typed(head, "testImage", Json::value_t::boolean, "true or false").get<bool>();
    recording.unit.path = Text(head, "node");
    // Open compares paths against this one and Enumerate reports it, so it cannot be left empty.
    if (recording.unit.path.empty()) throw BadLine{"\"node\" is empty"};
    recording.unit.port = Text(head, "port");
    recording.unit.serial = Text(head, "serial");
    recording.unit.vendorId = Id(head, "vendorId");
    recording.unit.productId = Id(head, "productId");
    if (recording.format >= 2) recording.command = Text(head, "command");
}

// Times may repeat but may never fall back. earliestUs is the time of the last exchange line, and
// the header counts as 0.
std::int64_t Us(const Json& line, std::int64_t earliestUs) {
    const std::int64_t us = Whole(line, "us", 0, kLatestRecordedUs);
    if (us < earliestUs) throw BadLine{"\"us\" goes back in time, to before the line above"};
    return us;
}

// The result line is checked against the last exchange's time, but it does not move that time
// forward.
RecordedEnd ReadEnd(const Json& line, std::int64_t earliestUs) {
    RecordedEnd end;
    end.us = Us(line, earliestUs);
    end.message = Text(line, "result");
    end.exitCode = static_cast<int>(Whole(line, "exit", 0, 255));
    return end;
}

// Both directions need "outcome". A write's report is required even when it failed. A read carries
// a report only when it was answered.
RecordedExchange ReadExchange(const Json& line, std::int64_t earliestUs) {
    RecordedExchange e;
    e.us = Us(line, earliestUs);
    const std::string dir = Text(line, "dir"), outcome = Text(line, "outcome");
    if (dir == "out") {
        e.kind = RecordedExchange::Kind::kWrite;
        if (outcome != "written" && outcome != "failed") {
            throw BadLine{"the \"outcome\" of a write is neither written nor failed"};
        }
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
        // A short answer is stored as a failed read, along with the length it came back with: 1 to
        // one less than the payload size.
        e.result = ReadResult::kFailed;
        e.shortLength = static_cast<std::size_t>(
            Whole(line, "length", 1, static_cast<std::int64_t>(kPayloadSize) - 1));
    } else if (outcome == "dropped") {
        // Although it is written with dir "in", a dropped line becomes an exchange of its own kind
        // that carries only a count and no report.
        e.kind = RecordedExchange::Kind::kDrop;
        e.dropped = static_cast<std::size_t>(Whole(line, "count", 0, kMostDroppedReports));
    } else {
        throw BadLine{
            "the \"outcome\" of a read is none of read, timed out, failed, short, "
            "stopped, dropped"};
    }
    return e;
}

// Hands out the lines of a recording, each at most
// kLongestRecordingLineBytes and all of them at most kLargestRecordingBytes,
// whatever the source holds (a device node that never ends, a file of one
// endless line).
class LineReader {
public:
    // Holds the callable by reference, so it must outlive the reader. The callable returns the
    // number of bytes read, 0 at the end, or a negative number on error.
    explicit LineReader(const RecordingBytes& read) : m_read(read) {}

    // The next line, without its end. False at the end of the text;
    // `whole` says whether the line had its end.
    bool Next(std::string& line, bool& whole) {
        line.clear();
        for (;;) {
            if (m_at == m_filled) {
                if (m_ended || !Fill()) {
                    whole = false;
                    return !line.empty();
                }
            }
            const char* begin = m_buffer.data() + m_at;
            const char* end = m_buffer.data() + m_filled;
            const char* newline = std::find(begin, end, '\n');
            const std::size_t taken = static_cast<std::size_t>(newline - begin);
            if (line.size() + taken > kLongestRecordingLineBytes) {
                throw BadLine{"longer than " + std::to_string(kLongestRecordingLineBytes) +
                              " bytes: not a line of a recording"};
            }
            line.append(begin, taken);
            m_at += taken;
            // Steps past the newline so that the next call begins on the following line.
            if (newline != end) {
                ++m_at;
                whole = true;
                return true;
            }
        }
    }

private:
    // Asks for no more than the remaining budget of kLargestRecordingBytes. For example, with 10
    // bytes of budget left, only 10 are requested even though the buffer holds 64 KiB.
    bool Fill() {
        m_at = 0;
        m_filled = 0;
        if (m_total >= kLargestRecordingBytes) {
            // One byte more than a recording may hold tells whether there is.
            char probe = 0;
            const std::ptrdiff_t more = m_read(&probe, 1);
            if (more < 0) throw ReadFailed{};
            if (more > 0) throw TooLarge{};
            // m_ended stops any further read once the source has reported its end, such as a
            // pipe's writer having closed.
            m_ended = true;
            return false;
        }
        const std::size_t want = std::min(m_buffer.size(), kLargestRecordingBytes - m_total);
        const std::ptrdiff_t got = m_read(m_buffer.data(), want);
        if (got < 0) throw ReadFailed{};
        if (got == 0) {
            m_ended = true;
            return false;
        }
        m_filled = static_cast<std::size_t>(got);
        m_total += m_filled;
        return true;
    }

    const RecordingBytes& m_read;
    std::array<char, 64 * 1024> m_buffer{};
    // m_at is the next unread byte, m_filled the count of valid bytes in the buffer, and m_total
    // every byte read from the source so far.
    std::size_t m_at = 0, m_filled = 0, m_total = 0;
    bool m_ended = false;

public:
    // Public so that ParseRecordingBytes can catch them by name.
    struct ReadFailed {};
    struct TooLarge {};
};

// Always two upper-case digits: 10 gives "0x0A". Eight characters hold "0x", two digits and the
// terminator.
std::string Hex(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

// The unit's flash page, which the addresses of its requests count in.
constexpr std::uint32_t kFlashPageBytes = 512;

// DivergeLocked appends this to every divergence message.
constexpr const char* kSilent = "; the recorded unit answers no more";

// The bytes of a request that the protocol defines: the report id and the
// command word, the parameters of an erase and of a checksum request; every
// byte of a data chunk. What a command leaves undefined (the rest of its
// report) carries whatever an earlier request left there, and differs
// between programs that keep to the protocol alike.
std::size_t DefinedBytes(const HidReport& request) {
    // Returns the length of a prefix: PortWrite compares only bytes 0 up to this count. The
    // command is taken from the recorded request. Any command code not listed, the data chunks
    // among them, compares the whole report.
    switch (CommandCodeOf(request)) {
        case CMD_ERASE_PAGE:
        case CMD_READ_CHECKSUM:
            return Payload(8) + 1;
        case CMD_READ_INFO:
        case CMD_KEEP_ALIVE:
        case CMD_WRITE_PAGE:
            return Payload(3) + 1;
        default:
            return kReportSize;
    }
}

// "payload byte 8", or "the report id".
std::string ByteName(std::size_t index) {
    // Index 0 is the report id, and index i is payload byte i - 1: 9 gives "payload byte 8".
    return index == 0 ? std::string("the report id") : "payload byte " + std::to_string(index - 1);
}

// Each call goes straight to the bus. The destructor frees the bus's one open slot, so the bus
// must outlive every port it hands out.
class ReplayPort final : public HidPort {
public:
    explicit ReplayPort(ReplayBus& bus) : m_bus(bus) {}
    ~ReplayPort() override { m_bus.PortClosed(); }
    ReplayPort(const ReplayPort&) = delete;
    ReplayPort& operator=(const ReplayPort&) = delete;

    bool Write(const HidReport& report) override { return m_bus.PortWrite(report); }
    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    StopToken stop) override {
        // PortRead sets m_shortLength on every read: to 0, or to the recorded length of a short
        // answer.
        return m_bus.PortRead(report, deadline, std::move(stop), m_shortLength);
    }
    std::size_t DiscardInput() override { return m_bus.PortDrop(); }
    std::size_t ShortAnswerLength() const override { return m_shortLength; }

private:
    ReplayBus& m_bus;
    std::size_t m_shortLength = 0;
};

}  // namespace

// Lines are counted from 1, blank ones included. The first non-empty line is the header, and every
// later one is an exchange or the result, with nothing allowed after the result. A broken last
// line with no newline, once the header has been read, is taken as the point where the recording
// was cut off instead of as an error. Every failure returns nullopt, with a message in why.
std::optional<Recording> ParseRecordingBytes(const RecordingBytes& read, std::string& why) {
    Recording recording;
    LineReader reader(read);
    std::string line;
    std::size_t number = 0;
    bool whole = true;
    std::int64_t lastUs = 0;
    std::size_t at = 1;  // the line a message names
    try {
        for (;;) {
            // at is set before the read, so that an overlong-line error from the reader names the
            // line being read. After the ++number below, it also names the line that was parsed.
            at = number + 1;
            if (!reader.Next(line, whole)) break;
            ++number;
            // Accepts CRLF line endings.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (recording.end) throw BadLine{"comes after the recording's result"};
            // With exceptions turned off, bad JSON comes back as a discarded value instead of
            // being thrown.
            const Json parsed = Json::parse(line, nullptr, false);
            if (parsed.is_discarded()) {
                // The last line, cut off where the program or its disk
                // stopped: what came before it is still the exchange.
                if (!whole && recording.format != 0) {
                    recording.cutAtLine = number;
                    break;
                }
                throw BadLine{whole ? "not JSON" : "not JSON (cut off: the file ends in it)"};
            }
            // A format of 0 means the header has not been read yet.
            if (recording.format == 0) {
                ReadHeader(parsed, recording);
                continue;
            }
            if (!parsed.is_object()) throw BadLine{"not a JSON object"};
            // Any object with a "result" field is taken as the closing line.
            if (parsed.contains("result")) {
                recording.end = ReadEnd(parsed, lastUs);
                recording.end->line = number;
                continue;
            }
            RecordedExchange e = ReadExchange(parsed, lastUs);
            lastUs = e.us;
            e.line = number;
            recording.exchanges.push_back(std::move(e));
        }
    } catch (const BadLine& bad) {
        why = "line " + std::to_string(at) + ": " + bad.what;
        return std::nullopt;
    } catch (const LineReader::TooLarge&) {
        why = "larger than " + std::to_string(kLargestRecordingBytes / (1024 * 1024)) +
              " MiB: not a recording";
        return std::nullopt;
    } catch (const LineReader::ReadFailed&) {
        why = "cannot be read";
        return std::nullopt;
    } catch (const Json::exception&) {
        // Every field is checked for its type first; this is the guard
        // behind that.
        why = "line " + std::to_string(at) + ": not a line of a recording";
        return std::nullopt;
    }
    // No header at all, as in a text that is empty or blank, is reported as "empty".
    if (recording.format == 0) {
        why = "empty";
        return std::nullopt;
    }
    recording.lines = recording.cutAtLine != 0 ? recording.cutAtLine - 1 : number;
    return recording;
}

// Adapts an istream to the byte reader. At the end of the stream, read sets failbit and gcount
// gives the short count, which is 0 on the call after the last data. Only badbit is treated as an
// error.
std::optional<Recording> ParseRecording(std::istream& text, std::string& why) {
    return ParseRecordingBytes(
        [&text](char* into, std::size_t size) -> std::ptrdiff_t {
            text.read(into, static_cast<std::streamsize>(size));
            if (text.bad()) return -1;
            return static_cast<std::ptrdiff_t>(text.gcount());
        },
        why);
}

// On Windows this refuses directories and otherwise reads the file through ParseRecording. On
// other systems it opens the file without blocking and refuses directories and device nodes. It
// then turns blocking back on, so that a pipe is read until its writer closes.
std::optional<Recording> LoadRecording(const std::string& path, std::string& why) {
#ifdef _WIN32
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        why = "is a directory";
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = "cannot be read";
        return std::nullopt;
    }
    return ParseRecording(file, why);
#else
    // Without waiting: a pipe that no program writes to must not hold the
    // command up before it has begun.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // why holds the system's text for errno, such as the message for a missing file.
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    // Closes the descriptor on every return below, including the return after parsing.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // fstat is used on the open descriptor, so the checks apply to the very file that will be
    // read.
    struct stat about {};
    if (fstat(fd, &about) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(about.st_mode)) {
        why = "is a directory";
        return std::nullopt;
    }
    if (S_ISCHR(about.st_mode) || S_ISBLK(about.st_mode)) {
        // A terminal would wait for typing, a unit's node for its reports.
        why = "is a device, not a file";
        return std::nullopt;
    }
    // From here on a read waits for what a pipe's writer has still to say.
    if (fcntl(fd, F_SETFL, 0) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    const bool pipe = S_ISFIFO(about.st_mode);
    std::optional<Recording> recording = ParseRecordingBytes(
        [fd](char* into, std::size_t size) -> std::ptrdiff_t {
            for (;;) {
                const ssize_t got = read(fd, into, size);
                // A read cut short by a signal is retried. Any other error returns -1, which
                // LineReader turns into "cannot be read".
                if (got >= 0 || errno != EINTR) return got;
            }
        },
        why);
    // A pipe with no writer reads as an immediate end, and this message says so.
    if (!recording && pipe && why == "empty") why = "empty: a pipe that nothing was written to";
    return recording;
#endif
}

// Nothing ever notifies the local condition, and its predicate is never true, so only `until` or a
// stop request ends the wait.
ReplayWait SleepingReplayWait() {
    return [](std::chrono::steady_clock::time_point until, StopToken stop) {
        std::mutex mutex;
        StopCondition woken;
        std::unique_lock lock(mutex);
        woken.wait_until(lock, stop, until, [] { return false; });
    };
}

// now is injected so that pacing can be driven by a clock other than the steady clock.
ReplayBus::ReplayBus(Recording recording, ReplayPace pace, ReplayWait wait,
                     std::function<Clock::time_point()> now)
    : m_recording(std::move(recording)),
      m_pace(pace),
      m_wait(std::move(wait)),
      m_now(std::move(now)) {}

ReplayBus::~ReplayBus() = default;

// Lists only the recorded unit. Its instance is marked as a replay, while its path stays the
// recorded one, which is what Open accepts.
std::vector<HidInterfaceInfo> ReplayBus::Enumerate() {
    HidInterfaceInfo unit = m_recording.unit;
    unit.instance = "replay of " + unit.path;
    return {unit};
}

// Any path other than the recorded node counts as gone. While one port is alive, a second open is
// busy. why may be null.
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

// Counts the recorded writes, for the message given when the program writes past the end. Drop and
// read lines are not counted.
std::size_t ReplayBus::WritesRecordedLocked() const {
    std::size_t writes = 0;
    for (const RecordedExchange& e : m_recording.exchanges) {
        writes += e.kind == RecordedExchange::Kind::kWrite;
    }
    return writes;
}

// Only the first divergence is kept; later ones are ignored, so the message names the point where
// the replay first went wrong.
void ReplayBus::DivergeLocked(std::string what) {
    if (m_divergence.empty()) m_divergence = "replay: " + std::move(what) + kSilent;
}

// For example, if the last exchange was at us 1000 and finished at time T, an exchange at us 4500
// is due at T + 3.5 ms. A gap below zero is clamped to 0.
ReplayBus::Clock::time_point ReplayBus::DueLocked(const RecordedExchange& e) const {
    // As long after the exchange before it as it came then: the program's
    // own time in between counts toward it, and is not spent twice.
    return m_lastAt + std::chrono::microseconds(std::max<std::int64_t>(0, e.us - m_lastUs));
}

// m_lastAt is the time the exchange actually finished, not the time it was due, so a late finish
// pushes the next due time back.
void ReplayBus::DoneLocked(const RecordedExchange& e) {
    ++m_next;
    m_lastAt = m_now();
    m_lastUs = e.us;
}

// Waits only under the recorded pace, and not at all when stop has been requested or the moment
// has already passed. Any other pace never waits.
void ReplayBus::WaitUntil(Clock::time_point until, const StopToken& stop) {
    if (m_pace == ReplayPace::kRecorded && !stop.stop_requested() && m_now() < until) {
        m_wait(until, stop);
    }
}

// m_writes counts every write, from 1, including writes after a divergence, so that messages can
// number them.
bool ReplayBus::PortWrite(const HidReport& report) {
    RecordedExchange e;
    Clock::time_point due;
    {
        std::lock_guard lock(m_mutex);
        const std::size_t write = ++m_writes;
        // The returned true means the report was taken; nothing else happens.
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
        // The exchange is copied, so no reference into the vector is held once the lock is
        // released below.
        e = exchanges[m_next];
        const std::string where = " (line " + std::to_string(e.line) + " of the recording)";
        if (e.kind != RecordedExchange::Kind::kWrite) {
            DivergeLocked(which + where + " was sent where the recording reads an answer");
            return true;
        }
        const std::size_t defined = DefinedBytes(e.report);
        for (std::size_t i = 0; i < defined; ++i) {
            if (report[i] != e.report[i]) {
                DivergeLocked(which + ", " + RequestNameLocked(m_next) + where + ", differs at " +
                              ByteName(i) + ": recorded " + Hex(e.report[i]) + ", sent " +
                              Hex(report[i]));
                return true;
            }
        }
        // A write is not cut short by a stop; a long gap in the recording
        // (the program held up by its system) is not waited out in full.
        due = std::min(DueLocked(e), m_now() + kLongestWriteWait);
    }
    // The default StopToken is never requested, so only the due time or its cap ends this wait.
    WaitUntil(due, {});
    std::lock_guard lock(m_mutex);
    // The exchange is used up only after the wait. The recorded outcome is returned, so a write
    // that failed in the recording fails here too.
    DoneLocked(e);
    return e.written;
}

// Diverges when reads go past the end of the recording or when the next exchange is not a read, a
// recorded drop included. A diverged bus waits to the caller's deadline and times out. Otherwise
// the wait ends at the earlier of the deadline and the exchange's due time.
ReadResult ReplayBus::PortRead(HidReport& report, Clock::time_point deadline, StopToken stop,
                               std::size_t& shortLength) {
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
    // A stopped read uses up nothing, so the next read returns this same exchange.
    if (stop.stop_requested()) return ReadResult::kStopped;
    std::lock_guard lock(m_mutex);
    // Another port call may have diverged during the wait; in that case the read times out without
    // using up the exchange.
    if (!m_divergence.empty()) return ReadResult::kTimedOut;
    DoneLocked(e);
    // report is written only for an answered read; for any other result it keeps its old content.
    if (e.result == ReadResult::kAnswered) report = e.report;
    shortLength = e.shortLength;
    return e.result;
}

// Uses up a recorded drop only when it is the very next exchange. Otherwise it returns 0 and
// leaves the position where it was, and PortWrite later skips any drop left over.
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

// Looks backwards from index for the nearest recorded erase and counts the code-0 writes since
// then. For example, with an erase at address 1024 and two chunks after it, this gives "data chunk
// 3 of page 2". With no earlier erase there is no page suffix, and every code-0 write before the
// request is counted.
std::string ReplayBus::RequestNameLocked(std::size_t index) const {
    const auto& exchanges = m_recording.exchanges;
    const HidReport& request = exchanges[index].report;
    // The page a chunk or a page write belongs to is the one the last erase
    // before it named.
    std::optional<std::uint32_t> page;
    int chunks = 0;
    for (std::size_t i = index; i-- > 0;) {
        const RecordedExchange& e = exchanges[i];
        if (e.kind != RecordedExchange::Kind::kWrite) continue;
        const std::uint8_t code = CommandCodeOf(e.report);
        if (code == CMD_ERASE_PAGE) {
            // Integer division: addresses 1024 through 1535 all fall in page 2.
            page = AddressOf(e.report) / kFlashPageBytes;
            break;
        }
        if (code == 0) ++chunks;
    }
    const std::string ofPage = page ? " of page " + std::to_string(*page) : std::string();
    switch (CommandCodeOf(request)) {
        case CMD_READ_INFO:
            return "the request for the unit's version";
        case CMD_KEEP_ALIVE:
            return "a keep-alive";
        case CMD_ERASE_PAGE:
            return "the erase of page " + std::to_string(AddressOf(request) / kFlashPageBytes);
        case CMD_WRITE_PAGE:
            return "the write" + ofPage;
        case CMD_READ_CHECKSUM:
            return "the checksum request for page " +
                   std::to_string(AddressOf(request) / kFlashPageBytes);
        default:
            return "data chunk " + std::to_string(chunks + 1) + ofPage;
    }
}

// Empty while the replay still matches the recording.
std::string ReplayBus::Divergence() const {
    std::lock_guard lock(m_mutex);
    return m_divergence;
}

// Empty only when there is no divergence and the whole recording was played. Drops left at the end
// are ignored. Otherwise this names the first line that was not played, the recording's line count
// and the number of writes so far.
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
