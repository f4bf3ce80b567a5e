// A recording played back as a unit: a bus with one interface, the recorded
// unit's, whose port answers from the recording. Every request the program
// writes must be the recorded one, byte for byte; at the first that is not,
// the unit answers no more, and the bus says which write went astray.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_seam.h"
#include "device/stop.h"

namespace qv::sim {

// One line of a recording after its header.
struct RecordedExchange {
    enum class Kind { kWrite, kRead, kDrop };
    Kind kind = Kind::kWrite;
    std::int64_t us = 0;                        // microseconds since recording began
    bool written = true;                        // a write: whether it went out
    ReadResult result = ReadResult::kAnswered;  // a read's outcome
    std::size_t shortLength = 0;                // a read that failed on a short answer: its length
    std::size_t dropped = 0;                    // a drop: how many input reports
    HidReport report{};                         // a write's request, or a read's answer
    std::size_t line = 0;                       // where in the file, from 1
};

// How the recorded command ended: its last line, once it ended normally.
struct RecordedEnd {
    std::int64_t us = 0;
    std::string message;  // the unit's result, or what ended the command
    int exitCode = 0;
    std::size_t line = 0;
};

struct Recording {
    int format = 0;
    std::string program, release, imageSha256, system;
    std::string command;  // as given, but for file names; empty before format 2
    bool testImage = false;
    HidInterfaceInfo unit;  // node, port, serial and ids, as recorded
    std::vector<RecordedExchange> exchanges;
    std::optional<RecordedEnd> end;
    // The lines of the file that are played, the header's among them: up to
    // the last whole one.
    std::size_t lines = 0;
    // The line the file ends in, cut off in its middle (a program killed, a
    // disk full); 0 when every line is whole.
    std::size_t cutAtLine = 0;
};

// What a recording may hold at most: larger, it is no recording this
// program made, and it is read no further.
inline constexpr std::size_t kLongestRecordingLineBytes = 16 * 1024;
inline constexpr std::size_t kLargestRecordingBytes = 64 * 1024 * 1024;
// About 31 years: far beyond any run, and far from the end of the range the
// replay's time arithmetic (nanoseconds in 64 bits) can take.
inline constexpr std::int64_t kLatestRecordedUs = 1'000'000'000'000'000;
inline constexpr std::int64_t kMostDroppedReports = 1'000'000;

// Reads a recording. Empty, with `why` saying where and what is wrong
// ("line 12: ..."), when the text is not one. A last line cut off in its
// middle is left out, and said in `cutAtLine`.
std::optional<Recording> ParseRecording(std::istream& text, std::string& why);
// A source of a recording's bytes: fills up to `size` bytes, returns how
// many (0 at the end, -1 when the source fails).
using RecordingBytes = std::function<std::ptrdiff_t(char* into, std::size_t size)>;
std::optional<Recording> ParseRecordingBytes(const RecordingBytes& read, std::string& why);
// A file of that kind (or a pipe). A directory or a device node is refused.
std::optional<Recording> LoadRecording(const std::string& path, std::string& why);

enum class ReplayPace {
    kRecorded,  // each answer as long after its request as it came then
    kFast,      // every answer at once
};

// Waits until `until` or until `stop` is requested, whichever is first.
using ReplayWait = std::function<void(std::chrono::steady_clock::time_point until, StopToken stop)>;
ReplayWait SleepingReplayWait();

class ReplayBus final : public HidBus {
public:
    using Clock = std::chrono::steady_clock;

    ReplayBus(Recording recording, ReplayPace pace, ReplayWait wait = SleepingReplayWait(),
              std::function<Clock::time_point()> now = &Clock::now);
    ~ReplayBus() override;

    // The recorded unit's interface, always present.
    std::vector<HidInterfaceInfo> Enumerate() override;
    // One port at a time, as an exclusive open; every port goes on where
    // the one before it left the recording.
    using HidBus::Open;
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override;
    // A recording reaches no hardware.
    bool IsSimulated() const override { return true; }

    const Recording& Played() const { return m_recording; }

    // Empty while the run keeps to the recording; else the line that says
    // where it left it.
    std::string Divergence() const;
    // Once the run is over: Divergence(), or, when the run ended before the
    // recording did, the line that says where; empty when it kept to the
    // recording to its end.
    std::string Verdict() const;

    // The port side.
    bool PortWrite(const HidReport& report);
    // `shortLength`: the length of a recorded short answer, else 0.
    ReadResult PortRead(HidReport& report, Clock::time_point deadline, StopToken stop,
                        std::size_t& shortLength);
    std::size_t PortDrop();
    void PortClosed();

    // The longest a replayed write waits for its recorded time.
    static constexpr std::chrono::milliseconds kLongestWriteWait{1000};

private:
    Clock::time_point DueLocked(const RecordedExchange& e) const;
    void DoneLocked(const RecordedExchange& e);
    void WaitUntil(Clock::time_point until, const StopToken& stop);
    void DivergeLocked(std::string what);
    std::size_t WritesRecordedLocked() const;
    // What the recorded write at `index` asks for: "the erase of page 3".
    std::string RequestNameLocked(std::size_t index) const;

    const Recording m_recording;
    const ReplayPace m_pace;
    const ReplayWait m_wait;
    const std::function<Clock::time_point()> m_now;

    mutable std::mutex m_mutex;
    std::size_t m_next = 0;    // guarded: the exchange the run is at
    std::size_t m_writes = 0;  // guarded: writes the program sent
    bool m_portOpen = false;   // guarded
    std::string m_divergence;  // guarded
    // When the last exchange was replayed, and when it was recorded.
    Clock::time_point m_lastAt{};  // guarded
    std::int64_t m_lastUs = 0;     // guarded
};

}  // namespace qv::sim
