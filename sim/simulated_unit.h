// A simulated Quorvel unit: the command set on a flash of 256 pages, with
// presence (plug/unplug), a fault plan, an optional model of a full-speed USB
// link, a trace of every report, and a strict reading of the protocol: a
// request the unit cannot take as sent is recorded as a violation and
// answered with nothing. It is reached through SimBus, the same HID seam as
// real hardware.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_report.h"
#include "device/hid_seam.h"
#include "device/stop.h"

namespace qv::sim {

inline constexpr std::size_t kFlashPageSize = 512;
inline constexpr std::size_t kFlashPageCount = 256;
inline constexpr std::size_t kChunksPerPage = kFlashPageSize / kPayloadSize;
// The two regions the unit lets a host erase: the firmware from page 0, and
// the trailer at the top of the flash. An erase request names its page twice,
// by address and by a page counter (payload byte 8): the page number in the
// main region, the place within the region (0..7) in the trailer.
inline constexpr std::size_t kMainRegionPages = 83;
inline constexpr std::size_t kTrailerRegionFirstPage = 248;

// The high bytes a checksum answer carries under checksumHighBytesPage.
inline constexpr std::uint32_t kChecksumHighBytes = 0xA55A0000;

// What goes wrong, and when. Indices count from 0 and from the moment the
// plan is set (SetFaultPlan); -1 disables an entry. Answers are counted as
// the unit makes them, one per request that has one, sent or not.
struct FaultPlan {
    int failWriteAt = -1;    // that write fails; the unit stays present
    int vanishAtWrite = -1;  // the unit is unplugged as that write arrives; it fails
    // That read fails, and its answer is lost: it fails as the answer comes
    // in, as a transfer that goes wrong on the way does (at once when no
    // answer is on its way).
    int failReadAt = -1;
    int silentAnswerAt = -1;     // that answer is never sent: the read waiting for it times out
    bool neverAnswer = false;    // accepts every write, answers nothing
    int wrongChecksumPage = -1;  // reports a checksum one off for that flash page
    int corruptChunkAt = -1;     // one byte of that data chunk is flipped in transit

    // That answer comes late: lateAnswerDelay after it would have, and
    // never to the read that waits for it. That read gives up; the answer
    // then goes to whichever read comes next, and every later answer stays
    // queued behind it, as on one interrupt endpoint. Holding it for the
    // reader's give-up, not only for a time, keeps the outcome the same on
    // a loaded machine. A bridge that serves the unit to another process
    // reads without waiting, so there only the delay holds the answer back.
    int lateAnswerAt = -1;
    std::chrono::milliseconds lateAnswerDelay{0};
    // That answer's 64 payload bytes are noise, drawn from a generator
    // seeded with garbageSeed: the same seed gives the same bytes.
    int garbageAnswerAt = -1;
    std::uint32_t garbageSeed = 1;
    // The checksum answer for that flash page carries kChecksumHighBytes in
    // payload bytes 6 and 7; the low 16 bits are still the page's CRC.
    int checksumHighBytesPage = -1;
    // That answer ends after shortAnswerLength payload bytes. A bridge
    // passes the short transfer on (PortRead's payloadLength); SimBus's
    // ports, whose seam has no short reports, fail the read instead. The
    // default keeps the command word and the four value bytes: all a reader
    // of the answer looks at, so only the length gives it away.
    int shortAnswerAt = -1;
    std::size_t shortAnswerLength = 8;
};

// How long the unit takes over its answers.
struct AnswerTiming {
    std::chrono::microseconds latency{0};    // from a request to its answer
    std::chrono::microseconds eraseTime{0};  // more for an erase: it answers once the page is blank
};
// Of the order a small controller's flash and USB stack take; an update at
// this pace lasts a few seconds.
inline constexpr AnswerTiming kRealisticTiming{std::chrono::microseconds{1500},
                                               std::chrono::milliseconds{25}};

struct TraceEntry {
    enum class Kind { kWrite, kRead };
    Kind kind;
    HidReport report;  // a write: the 65 bytes as written; a read: the answer delivered
    std::thread::id thread;
    // On the unit's clock (Now()): when a write was taken in, at the end of
    // its frame where frames are modelled; when a read was answered.
    std::chrono::steady_clock::time_point at;
};

class SimulatedUnit {
public:
    SimulatedUnit(std::uint16_t type = 0x002C, std::uint16_t version = 0x0110);

    // Presence. An unplug fails every later exchange of the ports opened
    // before it, as a vanished hidraw node does; replugging needs a new open.
    void Plug();
    void Unplug();
    bool IsPlugged() const;

    void SetType(std::uint16_t type);
    void SetVersion(std::uint16_t version);
    std::uint16_t Version() const;
    // The version the unit reports once a complete update (every main page
    // committed, the last trailer page written) has gone through.
    void SetVersionAfterUpdate(std::optional<std::uint16_t> version);

    void SetFaultPlan(const FaultPlan& plan);

    // One report per 1 ms frame in each direction, as an interrupt endpoint
    // of a full-speed device with a 1 ms interval.
    void SetFrameTiming(bool enabled);
    static constexpr std::chrono::microseconds kFrame{1000};
    // Answers take that long (on top of the frame, where frames are
    // modelled). Requests are taken at once, but one that arrives while an
    // erase is still running (before that erase's answer is due) is a
    // violation. None by default: answers are ready at once.
    void SetAnswerTiming(const AnswerTiming& timing);

    // Virtual time: the unit's clock runs with the real one, and a read
    // moves it on instead of waiting: to the moment its answer comes when
    // that is before the read's deadline, else to the deadline, where the
    // read times out as it would have in real time (a late answer is then
    // there for the read after it). Frames are skipped the same way. An
    // update against silent answers then costs no real time; only what the
    // host does between exchanges passes on the real clock.
    void SetVirtualTime(bool enabled);
    // The unit's clock: the steady clock, plus whatever virtual time skipped.
    std::chrono::steady_clock::time_point Now() const;

    // Inspection.
    std::vector<TraceEntry> Trace() const;
    // Starts the trace and the write and read counts afresh.
    void ClearTrace();
    std::size_t WriteCount() const;
    std::size_t ReadCount() const;
    // What the chunks programmed into that page since its last erase. A
    // trailer page is never committed; this is its content.
    std::array<std::uint8_t, kFlashPageSize> FlashPage(std::size_t page) const;
    // Whether a write-page request committed the page after its 8 chunks.
    // A checksum answer covers only committed content: an uncommitted page
    // answers the checksum of a blank one.
    bool PageCommitted(std::size_t page) const;
    // The CRC of FlashPage(page), committed or not.
    std::uint16_t PageChecksum(std::size_t page) const;
    // Every request the unit refused as against its protocol, in order, each
    // naming the write by its index (as WriteCount counts writes) and what
    // was wrong. Kept when the trace is cleared.
    std::vector<std::string> Violations() const;
    // True once two threads' exchanges interleaved, or two calls overlapped.
    bool SawInterleave() const { return m_interleave.load(); }
    std::size_t OpenCount() const;
    // How many answers a port dropped unread (PortDiscard).
    std::size_t DiscardedCount() const;

    // Tells units apart: the first unit made is 1, the next 2, and so on.
    std::uint64_t Serial() const { return m_serial; }

    // The seam side, used by SimBus's ports.
    std::uint64_t Generation() const;  // changes at every unplug
    bool PortWrite(std::uint64_t generation, const HidReport& report);
    // `payloadLength`, where given, receives how many payload bytes the
    // answer had (kPayloadSize but for a short answer, whose missing bytes
    // are zero in `report`); without it a short answer fails the read.
    ReadResult PortRead(std::uint64_t generation, HidReport& report,
                        std::chrono::steady_clock::time_point deadline, StopToken stop,
                        std::size_t* payloadLength = nullptr);
    // Drops the answers that are ready to be read, as a port that empties
    // its input queue does. Counts toward DiscardedCount, not the reads.
    void PortDiscard(std::uint64_t generation);
    void NoteOpen();
    // When (on the unit's clock, Now()) the first answer queued for ports of
    // that generation is (or was) ready to be read; empty while none is
    // queued. Lets a bridge that serves the unit to other processes collect
    // answers without waiting in PortRead. A late answer is ready from that
    // time only for a read after one that gave up on it (a PortRead whose
    // deadline has passed).
    std::optional<std::chrono::steady_clock::time_point> NextAnswerAt(
        std::uint64_t generation) const;

private:
    using Clock = std::chrono::steady_clock;
    using Page = std::array<std::uint8_t, kFlashPageSize>;
    struct Answer {
        HidReport report;
        Clock::time_point readyAt;
        bool heldForGiveUp = false;  // a late answer no read has given up on yet
        std::size_t length = kPayloadSize;
    };

    bool AliveLocked(std::uint64_t generation) const;
    Page& PageLocked(std::size_t page);
    std::uint16_t CrcLocked(std::size_t page) const;
    Clock::time_point NowLocked() const;
    bool AnswerReadyLocked(Clock::time_point now) const;
    void GiveUpLocked();
    void ResetPageLocked();
    void HandleLocked(const HidReport& report, Clock::time_point doneAt);
    void TakeChunkLocked(const HidReport& report);
    bool TakeEraseLocked(const HidReport& report, Clock::time_point doneAt);
    bool TakeReadChecksumLocked(const HidReport& report);
    void ViolationLocked(const std::string& what);
    Clock::time_point AnswerDueLocked(std::uint8_t code, Clock::time_point doneAt) const;
    void AnswerLocked(const HidReport& request, Clock::time_point doneAt);
    Clock::time_point NextWriteSlotLocked(Clock::time_point now);
    void NoteExchangeLocked(bool startsExchange);

    const std::uint64_t m_serial;
    mutable std::mutex m_mutex;
    StopCondition m_changed;

    bool m_plugged = true;
    std::uint64_t m_generation = 1;
    std::uint16_t m_type;
    std::uint16_t m_version;
    std::optional<std::uint16_t> m_versionAfterUpdate;

    FaultPlan m_plan;
    long m_writesSincePlan = 0;
    long m_readsSincePlan = 0;
    long m_answersSincePlan = 0;
    long m_chunksSincePlan = 0;

    // A page is held only once something was erased or programmed into it;
    // until then it reads blank. A unit made per test case then costs a few
    // small blocks rather than the whole flash.
    std::vector<std::unique_ptr<Page>> m_flash;
    std::vector<bool> m_committed;
    int m_chunkPage = -1;   // page the next chunks go to, after an erase
    int m_filledPage = -1;  // page whose 8 chunks came, for a write-page to commit
    std::size_t m_chunkIndex = 0;
    bool m_chunksJustEnded = false;  // the last write was a page's 8th chunk
    int m_erasingPage = -1;
    Clock::time_point m_eraseEndsAt{};  // when that erase's answer is due
    std::deque<Answer> m_answers;

    bool m_frameTiming = false;
    AnswerTiming m_timing;
    Clock::time_point m_lastWriteSlot{};
    bool m_virtualTime = false;
    Clock::duration m_skipped{0};  // how far virtual time ran ahead of the real clock

    std::vector<std::string> m_violations;

    std::deque<TraceEntry> m_trace;  // grows in small blocks, never moved
    std::size_t m_writes = 0;
    std::size_t m_reads = 0;
    std::size_t m_opens = 0;
    std::size_t m_discarded = 0;

    // Interleave detection: the thread whose exchange is open (from a request
    // until its answer is read, or from an erase until the page's last chunk).
    std::optional<std::thread::id> m_exchangeOwner;
    std::atomic<int> m_callsInside{0};
    std::atomic<bool> m_interleave{false};
};

}  // namespace qv::sim
