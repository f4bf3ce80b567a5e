/*
 * Implements SimulatedUnit, the device side of the simulated HID seam, with all state guarded by
 * m_mutex. Each port calls PortWrite and PortRead with the generation it opened under, so an
 * unplug (which bumps the generation) fails every older port. PortWrite counts the write against
 * the fault plan, places it in a frame slot if frames are modelled, traces it, and hands it to
 * HandleLocked. HandleLocked checks the request against the protocol: it erases, programs chunks,
 * commits, or queues an Answer with the time it becomes ready. PortRead waits on m_changed, or
 * moves virtual time forward, until the front answer is ready, its deadline passes, a stop is
 * requested or the unit goes.
 */
#include "sim/simulated_unit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "sim/crc16.h"

namespace qv::sim {
namespace {

// Counts the calls inside the unit's seam side; two at once means two
// threads used the unit concurrently, which the link must never allow.
class CallScope {
public:
    // fetch_add returns the count before this call, so a non-zero value means another call was
    // already inside; the flag is only ever set here, never cleared.
    CallScope(std::atomic<int>& inside, std::atomic<bool>& interleave) : m_inside(inside) {
        if (m_inside.fetch_add(1) > 0) interleave.store(true);
    }
    ~CallScope() { m_inside.fetch_sub(1); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    std::atomic<int>& m_inside;
};

// One counter shared by every unit; pre-increment makes the first serial 1.
std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> made{0};
    return ++made;
}

// The CRC of 512 bytes of 0xFF, the content of a page never programmed; it is evaluated at compile
// time where it initialises a static constexpr.
constexpr std::uint16_t BlankPageCrc() {
    std::array<std::uint8_t, kFlashPageSize> blank{};
    blank.fill(0xFF);
    return Crc16CcittFalse(blank.data(), blank.size());
}

// For example 0x1FF gives "0x1FF"; 16 chars hold "0x", eight hex digits of a 32-bit value and the
// terminator.
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Payload bytes 0 and 2 must be the fixed markers, and byte 3 the complement of the code in byte
// 1: code 0x03 needs 0xFC there.
bool HasCommandWord(const HidReport& report) {
    const std::uint8_t code = report[Payload(1)];
    return report[Payload(0)] == 0xA5 && report[Payload(2)] == 0x5A &&
           report[Payload(3)] == static_cast<std::uint8_t>(0xFF - code);
}

// The page counter an erase of that page carries, or -1 for a page outside
// the regions a host may erase.
int PageCounterOf(std::size_t page) {
    // Page 10 gives counter 10, page 250 gives 2, and page 100 (between the regions) gives -1.
    if (page < kMainRegionPages) return static_cast<int>(page);
    if (page >= kTrailerRegionFirstPage) return static_cast<int>(page - kTrailerRegionFirstPage);
    return -1;
}

}  // namespace

SimulatedUnit::SimulatedUnit(std::uint16_t type, std::uint16_t version)
    : m_serial(NextSerial()),
      m_type(type),
      m_version(version),
      m_flash(kFlashPageCount),
      m_committed(kFlashPageCount, false) {}

// Plugging a plugged unit keeps its state; the generation is left alone because Unplug already
// bumped it.
void SimulatedUnit::Plug() {
    std::lock_guard lock(m_mutex);
    if (m_plugged) return;
    m_plugged = true;
    // A unit that lost power mid-page starts afresh: no page half received,
    // no erase running, nothing to commit.
    ResetPageLocked();
    m_filledPage = -1;
    m_erasingPage = -1;
    m_eraseEndsAt = {};
    // Answers queued before the unplug belonged to the ports of the old generation.
    m_answers.clear();
    m_exchangeOwner.reset();
}

// Drops the chunk reception only; a page already filled keeps waiting for its write-page.
void SimulatedUnit::ResetPageLocked() {
    m_chunkPage = -1;
    m_chunkIndex = 0;
    m_chunksJustEnded = false;
}

// The generation bump fails every port opened before; the notify, outside the lock, wakes readers
// blocked in PortRead so they see the unit gone.
void SimulatedUnit::Unplug() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_plugged) return;
        m_plugged = false;
        ++m_generation;
    }
    m_changed.notify_all();
}

bool SimulatedUnit::IsPlugged() const {
    std::lock_guard lock(m_mutex);
    return m_plugged;
}

void SimulatedUnit::SetType(std::uint16_t type) {
    std::lock_guard lock(m_mutex);
    m_type = type;
}

void SimulatedUnit::SetVersion(std::uint16_t version) {
    std::lock_guard lock(m_mutex);
    m_version = version;
}

std::uint16_t SimulatedUnit::Version() const {
    std::lock_guard lock(m_mutex);
    return m_version;
}

void SimulatedUnit::SetVersionAfterUpdate(std::optional<std::uint16_t> version) {
    std::lock_guard lock(m_mutex);
    m_versionAfterUpdate = version;
}

void SimulatedUnit::SetFaultPlan(const FaultPlan& plan) {
    std::lock_guard lock(m_mutex);
    m_plan = plan;
    // Resetting the counters makes the plan's indices count from this call; WriteCount and
    // ReadCount keep running.
    m_writesSincePlan = m_readsSincePlan = m_answersSincePlan = m_chunksSincePlan = 0;
}

void SimulatedUnit::SetFrameTiming(bool enabled) {
    std::lock_guard lock(m_mutex);
    m_frameTiming = enabled;
}

void SimulatedUnit::SetAnswerTiming(const AnswerTiming& timing) {
    std::lock_guard lock(m_mutex);
    m_timing = timing;
}

void SimulatedUnit::SetVirtualTime(bool enabled) {
    std::lock_guard lock(m_mutex);
    m_virtualTime = enabled;
}

SimulatedUnit::Clock::time_point SimulatedUnit::Now() const {
    std::lock_guard lock(m_mutex);
    return NowLocked();
}

// m_skipped only grows, and only under virtual time, so the unit's clock never runs behind the
// steady clock.
SimulatedUnit::Clock::time_point SimulatedUnit::NowLocked() const {
    return Clock::now() + m_skipped;
}

std::vector<std::string> SimulatedUnit::Violations() const {
    std::lock_guard lock(m_mutex);
    return m_violations;
}

std::vector<TraceEntry> SimulatedUnit::Trace() const {
    std::lock_guard lock(m_mutex);
    return {m_trace.begin(), m_trace.end()};
}

void SimulatedUnit::ClearTrace() {
    std::lock_guard lock(m_mutex);
    m_trace.clear();
    m_writes = 0;
    m_reads = 0;
}

std::size_t SimulatedUnit::WriteCount() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

std::size_t SimulatedUnit::ReadCount() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

std::array<std::uint8_t, kFlashPageSize> SimulatedUnit::FlashPage(std::size_t page) const {
    std::lock_guard lock(m_mutex);
    // at() throws std::out_of_range past the last page; a page never touched is returned as a
    // blank copy without allocating it.
    if (m_flash.at(page)) return *m_flash[page];
    Page blank;
    blank.fill(0xFF);
    return blank;
}

// No bounds check: callers pass a page already validated. The new page starts as 0xFF, the way
// erased flash reads.
SimulatedUnit::Page& SimulatedUnit::PageLocked(std::size_t page) {
    if (!m_flash[page]) {
        m_flash[page] = std::make_unique<Page>();
        m_flash[page]->fill(0xFF);
    }
    return *m_flash[page];
}

std::uint16_t SimulatedUnit::CrcLocked(std::size_t page) const {
    static constexpr std::uint16_t kBlankPageCrc = BlankPageCrc();
    // A page never touched answers the precomputed blank CRC, without allocating it.
    if (!m_flash[page]) return kBlankPageCrc;
    // Eight bytes to a read: the sanitizers check every access, and a sweep
    // checksums some hundred thousand pages.
    const std::uint8_t* data = m_flash[page]->data();
    // Stepping from 0xFFFF byte by byte gives the same result as Crc16CcittFalse over the whole
    // page; 512 divides evenly into reads of eight.
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < kFlashPageSize; i += 8) {
        std::uint8_t bytes[8];
        std::memcpy(bytes, data + i, sizeof bytes);
        for (const std::uint8_t b : bytes) crc = Crc16CcittFalseStep(crc, b);
    }
    return crc;
}

bool SimulatedUnit::PageCommitted(std::size_t page) const {
    std::lock_guard lock(m_mutex);
    return m_committed.at(page);
}

std::uint16_t SimulatedUnit::PageChecksum(std::size_t page) const {
    std::lock_guard lock(m_mutex);
    return CrcLocked(page);
}

std::size_t SimulatedUnit::OpenCount() const {
    std::lock_guard lock(m_mutex);
    return m_opens;
}

std::uint64_t SimulatedUnit::Generation() const {
    std::lock_guard lock(m_mutex);
    return m_generation;
}

void SimulatedUnit::NoteOpen() {
    std::lock_guard lock(m_mutex);
    ++m_opens;
}

// This can return the time of a late answer still held for a give-up, and a time already past.
std::optional<SimulatedUnit::Clock::time_point> SimulatedUnit::NextAnswerAt(
    std::uint64_t generation) const {
    std::lock_guard lock(m_mutex);
    if (!AliveLocked(generation) || m_answers.empty()) return std::nullopt;
    return m_answers.front().readyAt;
}

bool SimulatedUnit::AliveLocked(std::uint64_t generation) const {
    return m_plugged && generation == m_generation;
}

// Only the front answer counts: answers leave in order, so a held late answer blocks every answer
// queued behind it.
bool SimulatedUnit::AnswerReadyLocked(Clock::time_point now) const {
    return !m_answers.empty() && !m_answers.front().heldForGiveUp &&
           m_answers.front().readyAt <= now;
}

void SimulatedUnit::GiveUpLocked() {
    // The read that a late answer was kept from has ended without it.
    if (!m_answers.empty()) m_answers.front().heldForGiveUp = false;
}

// Example: now 3.4 ms after the epoch gives a frame end of 4 ms; if the last write already took 4
// ms, this one takes 5 ms, so two writes never share a frame.
SimulatedUnit::Clock::time_point SimulatedUnit::NextWriteSlotLocked(Clock::time_point now) {
    // A transfer completes at the end of the frame it is queued in, and each
    // frame carries at most one output report.
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const Clock::time_point frameEnd{(sinceEpoch / kFrame + 1) * kFrame};
    m_lastWriteSlot = std::max(frameEnd, m_lastWriteSlot + kFrame);
    return m_lastWriteSlot;
}

// An exchange stays open while a requested answer is due or, after an erase, while chunks are
// still expected; any call from another thread in that span marks an interleave.
void SimulatedUnit::NoteExchangeLocked(bool startsExchange) {
    const auto self = std::this_thread::get_id();
    if (m_exchangeOwner && *m_exchangeOwner != self) m_interleave.store(true);
    if (startsExchange || m_chunkPage >= 0) {
        m_exchangeOwner = self;
    } else {
        m_exchangeOwner.reset();
    }
}

bool SimulatedUnit::PortWrite(std::uint64_t generation, const HidReport& report) {
    CallScope scope(m_callsInside, m_interleave);
    std::unique_lock lock(m_mutex);
    if (!AliveLocked(generation)) return false;
    // Every write on a live port takes an index, including ones that then fail or vanish.
    const long index = m_writesSincePlan++;
    if (index == m_plan.vanishAtWrite) {
        m_plugged = false;
        ++m_generation;
        lock.unlock();
        m_changed.notify_all();
        return false;
    }
    // A failed write is neither traced nor counted in WriteCount; the erase already done stays
    // done.
    if (index == m_plan.failWriteAt) {
        // The unit refuses the transfer and drops a page it was receiving.
        ResetPageLocked();
        return false;
    }

    Clock::time_point doneAt = NowLocked();
    if (m_frameTiming) {
        const Clock::time_point now = doneAt;
        doneAt = NextWriteSlotLocked(now);
        if (m_virtualTime) {
            m_skipped += doneAt - now;
        } else {
            // The lock is released for the real sleep so other callers can proceed; once it is
            // retaken, the unit may have been unplugged.
            lock.unlock();
            std::this_thread::sleep_until(doneAt);
            lock.lock();
            if (!AliveLocked(generation)) return false;
        }
    }

    m_trace.push_back({TraceEntry::Kind::kWrite, report, std::this_thread::get_id(), doneAt});
    ++m_writes;
    // Taken before HandleLocked, because the 8th chunk resets m_chunkPage; a chunk never opens an
    // exchange, whatever its bytes look like.
    const bool isChunk = m_chunkPage >= 0;
    HandleLocked(report, doneAt);
    NoteExchangeLocked(!isChunk && CommandExpectsAnswer(CommandCodeOf(report)));
    lock.unlock();
    m_changed.notify_all();
    return true;
}

void SimulatedUnit::HandleLocked(const HidReport& report, Clock::time_point doneAt) {
    // Taken and cleared on every write, so only the write right after a page's 8th chunk sees it
    // set.
    const bool chunksJustEnded = std::exchange(m_chunksJustEnded, false);
    // Example with kRealisticTiming and frames: an erase written at T is busy until T+27.5 ms, and
    // a write that completes before then, even a chunk, is refused without advancing m_chunkIndex.
    if (doneAt < m_eraseEndsAt) {
        // A flash busy erasing takes nothing in, not even data.
        ViolationLocked("arrived while page " + std::to_string(m_erasingPage) +
                        " was still being erased");
        return;
    }
    if (m_chunkPage >= 0) {
        TakeChunkLocked(report);
        return;
    }

    const std::uint8_t code = CommandCodeOf(report);
    switch (code) {
        case CMD_READ_INFO:
        case CMD_KEEP_ALIVE:
            break;
        case CMD_ERASE_PAGE:
            if (!TakeEraseLocked(report, doneAt)) return;
            break;
        case CMD_WRITE_PAGE:
            // m_filledPage is set only after all 8 chunks since the page's erase, so a commit
            // needs a complete page.
            if (m_filledPage < 0) {
                ViolationLocked("CMD_WRITE_PAGE before the 8 chunks of an erased page");
                return;
            }
            m_committed[static_cast<std::size_t>(m_filledPage)] = true;
            m_filledPage = -1;
            break;
        case CMD_READ_CHECKSUM:
            if (!TakeReadChecksumLocked(report)) return;
            break;
        default:
            if (!HasCommandWord(report)) {
                ViolationLocked(chunksJustEnded
                                    ? "no command word after the 8 chunks of page " +
                                          std::to_string(m_filledPage) + ": a 9th chunk"
                                    : std::string("no command word where a request was due"));
            } else {
                ViolationLocked("unknown command " + Hex(report[Payload(1)]));
            }
            return;
    }
    // Only requests that passed every check get here; a refused request is never answered.
    if (CommandExpectsAnswer(code)) AnswerLocked(report, doneAt);
}

void SimulatedUnit::TakeChunkLocked(const HidReport& report) {
    // After an erase the next eight reports are that page's data, whatever
    // they look like.
    std::uint8_t data[kPayloadSize];
    // The payload starts after the report's first byte.
    std::copy_n(report.begin() + 1, kPayloadSize, data);
    // The flipped byte is at chunkIndex*7 mod 64: chunk 3 flips byte 21, by one bit (0x10).
    if (m_chunksSincePlan++ == m_plan.corruptChunkAt) data[m_chunkIndex * 7 % kPayloadSize] ^= 0x10;
    const std::size_t page = static_cast<std::size_t>(m_chunkPage);
    std::uint8_t* flash = PageLocked(page).data() + m_chunkIndex * kPayloadSize;
    // Programming flash can only clear bits. A word at a time: the
    // sanitizers check each access, and a sweep programs a few million bytes.
    for (std::size_t i = 0; i < kPayloadSize; i += sizeof(std::uint64_t)) {
        std::uint64_t cells, bits;
        std::memcpy(&cells, flash + i, sizeof cells);
        std::memcpy(&bits, data + i, sizeof bits);
        // AND models flash programming, which can clear bits but not set them; on a freshly erased
        // page the result is the data itself.
        cells &= bits;
        std::memcpy(flash + i, &cells, sizeof cells);
    }
    // After the 8th chunk, reception ends and the page waits for a write-page to commit it.
    if (++m_chunkIndex < kChunksPerPage) return;
    ResetPageLocked();
    m_filledPage = static_cast<int>(page);
    m_chunksJustEnded = true;
    // The version switches only when page 255 completes its chunks while every page 0..82 is
    // committed; trailer pages need no commit.
    if (page == kFlashPageCount - 1 && m_versionAfterUpdate) {
        const bool mainCommitted =
            std::all_of(m_committed.begin(), m_committed.begin() + kMainRegionPages,
                        [](bool committed) { return committed; });
        if (mainCommitted) m_version = *m_versionAfterUpdate;
    }
}

bool SimulatedUnit::TakeEraseLocked(const HidReport& report, Clock::time_point doneAt) {
    const std::uint32_t address = AddressOf(report);
    // Address 0x200 is page 1; 0x201, or any address from page 256 upward, is refused.
    if (address % kFlashPageSize != 0 || address / kFlashPageSize >= kFlashPageCount) {
        ViolationLocked("CMD_ERASE_PAGE of address " + Hex(address) + ", no page of the flash");
        return false;
    }
    const std::size_t page = address / kFlashPageSize;
    const int counter = PageCounterOf(page);
    if (counter < 0) {
        ViolationLocked("CMD_ERASE_PAGE of page " + std::to_string(page) +
                        ", outside the main and trailer regions");
        return false;
    }
    const std::uint8_t sent = report[Payload(8)];
    // For example, page 249 must carry counter 1 in payload byte 8.
    if (sent != counter) {
        ViolationLocked("CMD_ERASE_PAGE of page " + std::to_string(page) + " with page counter " +
                        std::to_string(sent) + " (" + std::to_string(counter) + " expected)");
        return false;
    }
    // The erase blanks the page, uncommits it and opens reception of its 8 chunks.
    PageLocked(page).fill(0xFF);
    m_committed[page] = false;
    m_chunkPage = static_cast<int>(page);
    m_chunkIndex = 0;
    // A page filled and not committed stays so: its write-page never came.
    m_filledPage = -1;
    m_erasingPage = static_cast<int>(page);
    // With no answer timing and no frames this equals doneAt, so no later write is ever refused as
    // arriving during the erase.
    m_eraseEndsAt = AnswerDueLocked(CMD_ERASE_PAGE, doneAt);
    return true;
}

// Only validates; the checksum itself is built in AnswerLocked.
bool SimulatedUnit::TakeReadChecksumLocked(const HidReport& report) {
    const std::uint32_t address = AddressOf(report);
    if (address % kFlashPageSize != 0 || address / kFlashPageSize >= kFlashPageCount) {
        ViolationLocked("CMD_READ_CHECKSUM of address " + Hex(address) + ", no page of the flash");
        return false;
    }
    if (report[Payload(8)] != 1) {
        ViolationLocked("CMD_READ_CHECKSUM with " + std::to_string(report[Payload(8)]) +
                        " in payload byte 8 (1 expected)");
        return false;
    }
    return true;
}

void SimulatedUnit::ViolationLocked(const std::string& what) {
    // The write was traced and counted before it was judged.
    m_violations.push_back("write " + std::to_string(m_writes - 1) + ": " + what);
}

SimulatedUnit::Clock::time_point SimulatedUnit::AnswerDueLocked(std::uint8_t code,
                                                                Clock::time_point doneAt) const {
    // Example with kRealisticTiming and frames: a read-info written at T is due at T+2.5 ms, an
    // erase at T+27.5 ms.
    Clock::time_point due = doneAt + m_timing.latency;
    if (m_frameTiming) due += kFrame;
    if (code == CMD_ERASE_PAGE) due += m_timing.eraseTime;
    return due;
}

void SimulatedUnit::AnswerLocked(const HidReport& request, Clock::time_point doneAt) {
    // neverAnswer returns before an index is taken, so answer indices stop advancing; a silent
    // answer still uses its index.
    if (m_plan.neverAnswer) return;
    const long index = m_answersSincePlan++;
    if (index == m_plan.silentAnswerAt) return;

    HidReport answer{};
    // Copies payload bytes 0..3, the command word of the request.
    std::copy_n(request.begin() + 1, 4, answer.begin() + 1);  // echo the command word
    const std::uint8_t code = CommandCodeOf(request);
    if (code == CMD_READ_INFO) {
        // Type and version are sent high byte first: version 0x0110 gives 0x01 then 0x10.
        answer[Payload(4)] = static_cast<std::uint8_t>(m_type >> 8);
        answer[Payload(5)] = static_cast<std::uint8_t>(m_type);
        answer[Payload(6)] = static_cast<std::uint8_t>(m_version >> 8);
        answer[Payload(7)] = static_cast<std::uint8_t>(m_version);
    } else if (code == CMD_READ_CHECKSUM) {
        // Only a write-page request makes programmed data the page's content.
        const std::size_t page = AddressOf(request) / kFlashPageSize;
        static constexpr std::uint16_t kBlankPageCrc = BlankPageCrc();
        // The sum goes out low byte first in payload 4..7. Plus one on 0xFFFF gives 0x10000, so
        // the carry shows up in byte 6.
        std::uint32_t sum = m_committed[page] ? CrcLocked(page) : kBlankPageCrc;
        if (static_cast<int>(page) == m_plan.wrongChecksumPage) sum += 1;
        if (static_cast<int>(page) == m_plan.checksumHighBytesPage) sum |= kChecksumHighBytes;
        for (int i = 0; i < 4; ++i)
            answer[Payload(4 + static_cast<std::size_t>(i))] =
                static_cast<std::uint8_t>(sum >> (8 * i));
    }
    if (index == m_plan.garbageAnswerAt) {
        // The engine's output is fixed by the standard; a distribution's is
        // not, so the bytes are taken from it directly.
        std::mt19937 noise(m_plan.garbageSeed);
        for (std::size_t i = 0; i < kPayloadSize; ++i) {
            // Noise overwrites the whole payload, echoed command word included; each byte is the
            // top byte of one 32-bit draw.
            answer[Payload(i)] = static_cast<std::uint8_t>(noise() >> 24);
        }
    }
    std::size_t length = kPayloadSize;
    if (index == m_plan.shortAnswerAt) {
        // With length 8, payload bytes 0..7 are kept and the rest are zeroed; the length is capped
        // at a full payload.
        length = std::min(m_plan.shortAnswerLength, kPayloadSize);
        std::fill(answer.begin() + static_cast<long>(Payload(length)), answer.end(), 0);
    }

    Clock::time_point readyAt = AnswerDueLocked(code, doneAt);
    const bool late = index == m_plan.lateAnswerAt;
    // A late answer is both delayed and marked held, so only a read after a give-up can take it.
    if (late) readyAt += m_plan.lateAnswerDelay;
    m_answers.push_back({answer, readyAt, late, length});
}

void SimulatedUnit::PortDiscard(std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    if (!AliveLocked(generation)) return;
    // Only what has arrived: an answer still on its way (or a late one no
    // read has given up on) is not in the host's queue yet.
    while (AnswerReadyLocked(NowLocked())) {
        m_answers.pop_front();
        ++m_discarded;
    }
}

std::size_t SimulatedUnit::DiscardedCount() const {
    std::lock_guard lock(m_mutex);
    return m_discarded;
}

ReadResult SimulatedUnit::PortRead(std::uint64_t generation, HidReport& report,
                                   Clock::time_point deadline, StopToken stop,
                                   std::size_t* payloadLength) {
    CallScope scope(m_callsInside, m_interleave);
    std::unique_lock lock(m_mutex);
    if (!AliveLocked(generation)) return ReadResult::kFailed;
    const auto self = std::this_thread::get_id();
    // A read from a thread other than the one whose exchange is open marks an interleave.
    if (m_exchangeOwner && *m_exchangeOwner != self) m_interleave.store(true);
    // An exchange with chunks still due stays open after the read.
    const auto endExchange = [&] {
        if (m_chunkPage < 0) m_exchangeOwner.reset();
    };
    const bool fails = m_readsSincePlan++ == m_plan.failReadAt;
    // A failing read with nothing queued fails at once; otherwise it waits for the answer and then
    // drops it.
    if (fails && m_answers.empty()) {
        endExchange();
        return ReadResult::kFailed;
    }
    // The deadline on the unit's clock, which virtual time keeps ahead of
    // the real one; the caller set it on the real clock just before.
    const Clock::time_point until = deadline + m_skipped;
    const auto ready = [&] { return !AliveLocked(generation) || AnswerReadyLocked(NowLocked()); };
    for (;;) {
        if (stop.stop_requested()) {
            GiveUpLocked();
            endExchange();
            return ReadResult::kStopped;
        }
        if (!AliveLocked(generation)) return ReadResult::kFailed;
        const auto now = NowLocked();
        if (AnswerReadyLocked(now)) break;
        if (now >= until) {
            // Giving up releases a held late answer to whichever read comes next.
            GiveUpLocked();
            endExchange();
            return fails ? ReadResult::kFailed : ReadResult::kTimedOut;
        }
        // Wakes at the deadline or at the front answer's ready time, whichever is first; a held
        // answer does not shorten the wait.
        auto wake = until;
        if (!m_answers.empty() && !m_answers.front().heldForGiveUp) {
            wake = std::min(wake, m_answers.front().readyAt);
        }
        if (m_virtualTime) {
            // The clock jumps to the wake time instead of sleeping; the next pass finds the answer
            // ready or the deadline reached.
            m_skipped += wake - now;
            continue;
        }
        // The wait runs on the real clock, hence the subtraction of m_skipped; writes and unplugs
        // notify m_changed, and the stop or the time can also end it.
        m_changed.wait_until(lock, stop, wake - m_skipped, ready);
    }
    const Answer answer = m_answers.front();
    m_answers.pop_front();
    // A failing read still takes the answer off the queue, so it is lost to later reads.
    if (fails || (answer.length < kPayloadSize && payloadLength == nullptr)) {
        // Lost on the way; or a transfer that ended early, which the seam
        // has no short reports for. Either way the caller's report stays as
        // it was.
        endExchange();
        return ReadResult::kFailed;
    }
    report = answer.report;
    if (payloadLength != nullptr) *payloadLength = answer.length;
    // Only delivered answers are traced and counted, stamped with the unit's time of delivery.
    m_trace.push_back({TraceEntry::Kind::kRead, report, self, NowLocked()});
    ++m_reads;
    endExchange();
    return ReadResult::kAnswered;
}

}  // namespace qv::sim
