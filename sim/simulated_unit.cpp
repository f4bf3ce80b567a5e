#include "sim/simulated_unit.h"

#include <algorithm>
#include <random>

#include "sim/crc16.h"

namespace qv::sim {
namespace {

// Counts the calls inside the unit's seam side; two at once means two
// threads used the unit concurrently, which the link must never allow.
class CallScope {
public:
    CallScope(std::atomic<int>& inside, std::atomic<bool>& interleave) : m_inside(inside) {
        if (m_inside.fetch_add(1) > 0) interleave.store(true);
    }
    ~CallScope() { m_inside.fetch_sub(1); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    std::atomic<int>& m_inside;
};

std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> made{0};
    return ++made;
}

}  // namespace

SimulatedUnit::SimulatedUnit(std::uint16_t type, std::uint16_t version)
    : m_serial(NextSerial()),
      m_type(type),
      m_version(version),
      m_flash(kFlashPageCount * kFlashPageSize, 0xFF),
      m_committed(kFlashPageCount, false) {}

void SimulatedUnit::Plug() {
    std::lock_guard lock(m_mutex);
    if (m_plugged) return;
    m_plugged = true;
    m_chunkPage = -1;
    m_chunkIndex = 0;
    m_answers.clear();
    m_exchangeOwner.reset();
}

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

std::vector<TraceEntry> SimulatedUnit::Trace() const {
    std::lock_guard lock(m_mutex);
    return m_trace;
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
    std::array<std::uint8_t, kFlashPageSize> out{};
    std::copy_n(m_flash.begin() + static_cast<long>(page * kFlashPageSize), kFlashPageSize,
                out.begin());
    return out;
}

bool SimulatedUnit::PageCommitted(std::size_t page) const {
    std::lock_guard lock(m_mutex);
    return m_committed.at(page);
}

std::uint16_t SimulatedUnit::PageChecksum(std::size_t page) const {
    std::lock_guard lock(m_mutex);
    return Crc16CcittFalse(m_flash.data() + page * kFlashPageSize, kFlashPageSize);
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

std::optional<SimulatedUnit::Clock::time_point> SimulatedUnit::NextAnswerAt(
    std::uint64_t generation) const {
    std::lock_guard lock(m_mutex);
    if (!AliveLocked(generation) || m_answers.empty()) return std::nullopt;
    return m_answers.front().readyAt;
}

bool SimulatedUnit::AliveLocked(std::uint64_t generation) const {
    return m_plugged && generation == m_generation;
}

bool SimulatedUnit::AnswerReadyLocked(Clock::time_point now) const {
    return !m_answers.empty() && !m_answers.front().heldForGiveUp &&
           m_answers.front().readyAt <= now;
}

void SimulatedUnit::GiveUpLocked() {
    // The read that a late answer was kept from has ended without it.
    if (!m_answers.empty()) m_answers.front().heldForGiveUp = false;
}

SimulatedUnit::Clock::time_point SimulatedUnit::NextWriteSlotLocked(Clock::time_point now) {
    // A transfer completes at the end of the frame it is queued in, and each
    // frame carries at most one output report.
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const Clock::time_point frameEnd{(sinceEpoch / kFrame + 1) * kFrame};
    m_lastWriteSlot = std::max(frameEnd, m_lastWriteSlot + kFrame);
    return m_lastWriteSlot;
}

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
    const long index = m_writesSincePlan++;
    if (index == m_plan.vanishAtWrite) {
        m_plugged = false;
        ++m_generation;
        lock.unlock();
        m_changed.notify_all();
        return false;
    }
    if (index == m_plan.failWriteAt) {
        // The unit refuses the transfer and drops a page it was receiving.
        m_chunkPage = -1;
        m_chunkIndex = 0;
        return false;
    }

    Clock::time_point doneAt = Clock::now();
    if (m_frameTiming) {
        doneAt = NextWriteSlotLocked(doneAt);
        lock.unlock();
        std::this_thread::sleep_until(doneAt);
        lock.lock();
        if (!AliveLocked(generation)) return false;
    }

    m_trace.push_back({TraceEntry::Kind::kWrite, report, std::this_thread::get_id()});
    ++m_writes;
    const bool isChunk = m_chunkPage >= 0;
    HandleLocked(report, doneAt);
    NoteExchangeLocked(!isChunk && CommandExpectsAnswer(CommandCodeOf(report)));
    lock.unlock();
    m_changed.notify_all();
    return true;
}

void SimulatedUnit::HandleLocked(const HidReport& report, Clock::time_point doneAt) {
    if (m_chunkPage >= 0) {
        // After an erase the next eight reports are that page's data,
        // whatever they look like.
        std::uint8_t data[kPayloadSize];
        std::copy_n(report.begin() + 1, kPayloadSize, data);
        if (m_chunksSincePlan++ == m_plan.corruptChunkAt)
            data[m_chunkIndex * 7 % kPayloadSize] ^= 0x10;
        const std::size_t base =
            static_cast<std::size_t>(m_chunkPage) * kFlashPageSize + m_chunkIndex * kPayloadSize;
        // Programming flash can only clear bits.
        for (std::size_t i = 0; i < kPayloadSize; ++i) m_flash[base + i] &= data[i];
        if (++m_chunkIndex == kChunksPerPage) {
            if (m_chunkPage == static_cast<int>(kFlashPageCount - 1) && m_versionAfterUpdate) {
                m_version = *m_versionAfterUpdate;
            }
            m_chunkPage = -1;
            m_chunkIndex = 0;
        }
        return;
    }

    const std::uint8_t code = CommandCodeOf(report);
    const std::uint32_t address = AddressOf(report);
    const bool addressOk =
        address % kFlashPageSize == 0 && address / kFlashPageSize < kFlashPageCount;
    const std::size_t page = address / kFlashPageSize;
    switch (code) {
        case CMD_ERASE_PAGE:
            if (addressOk) {
                std::fill_n(m_flash.begin() + static_cast<long>(page * kFlashPageSize),
                            kFlashPageSize, 0xFF);
                m_committed[page] = false;
                m_chunkPage = static_cast<int>(page);
                m_chunkIndex = 0;
                m_lastErasedPage = static_cast<int>(page);
            }
            break;
        case CMD_WRITE_PAGE:
            if (m_lastErasedPage >= 0)
                m_committed[static_cast<std::size_t>(m_lastErasedPage)] = true;
            break;
        default:
            break;
    }
    if (CommandExpectsAnswer(code)) AnswerLocked(report, doneAt);
}

void SimulatedUnit::AnswerLocked(const HidReport& request, Clock::time_point doneAt) {
    if (m_plan.neverAnswer) return;
    const long index = m_answersSincePlan++;
    if (index == m_plan.silentAnswerAt) return;

    HidReport answer{};
    std::copy_n(request.begin() + 1, 4, answer.begin() + 1);  // echo the command word
    const std::uint8_t code = CommandCodeOf(request);
    if (code == CMD_READ_INFO) {
        answer[Payload(4)] = static_cast<std::uint8_t>(m_type >> 8);
        answer[Payload(5)] = static_cast<std::uint8_t>(m_type);
        answer[Payload(6)] = static_cast<std::uint8_t>(m_version >> 8);
        answer[Payload(7)] = static_cast<std::uint8_t>(m_version);
    } else if (code == CMD_READ_CHECKSUM) {
        const std::uint32_t address = AddressOf(request);
        std::uint32_t sum = 0;
        if (address % kFlashPageSize == 0 && address / kFlashPageSize < kFlashPageCount) {
            const std::size_t page = address / kFlashPageSize;
            sum = Crc16CcittFalse(m_flash.data() + page * kFlashPageSize, kFlashPageSize);
            if (static_cast<int>(page) == m_plan.wrongChecksumPage) sum += 1;
            if (static_cast<int>(page) == m_plan.checksumHighBytesPage) sum |= kChecksumHighBytes;
        }
        for (int i = 0; i < 4; ++i)
            answer[Payload(4 + static_cast<std::size_t>(i))] =
                static_cast<std::uint8_t>(sum >> (8 * i));
    }
    if (index == m_plan.garbageAnswerAt) {
        // The engine's output is fixed by the standard; a distribution's is
        // not, so the bytes are taken from it directly.
        std::mt19937 noise(m_plan.garbageSeed);
        for (std::size_t i = 0; i < kPayloadSize; ++i) {
            answer[Payload(i)] = static_cast<std::uint8_t>(noise() >> 24);
        }
    }
    std::size_t length = kPayloadSize;
    if (index == m_plan.shortAnswerAt) {
        length = std::min(m_plan.shortAnswerLength, kPayloadSize);
        std::fill(answer.begin() + static_cast<long>(Payload(length)), answer.end(), 0);
    }

    Clock::time_point readyAt = doneAt + m_timing.latency;
    if (m_frameTiming) readyAt += kFrame;
    if (code == CMD_ERASE_PAGE) readyAt += m_timing.eraseTime;
    const bool late = index == m_plan.lateAnswerAt;
    if (late) readyAt += m_plan.lateAnswerDelay;
    m_answers.push_back({answer, readyAt, late, length});
}

void SimulatedUnit::PortDiscard(std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    if (!AliveLocked(generation)) return;
    // Only what has arrived: an answer still on its way (or a late one no
    // read has given up on) is not in the host's queue yet.
    while (AnswerReadyLocked(Clock::now())) {
        m_answers.pop_front();
        ++m_discarded;
    }
}

std::size_t SimulatedUnit::DiscardedCount() const {
    std::lock_guard lock(m_mutex);
    return m_discarded;
}

ReadResult SimulatedUnit::PortRead(std::uint64_t generation, HidReport& report,
                                   Clock::time_point deadline, std::stop_token stop,
                                   std::size_t* payloadLength) {
    CallScope scope(m_callsInside, m_interleave);
    std::unique_lock lock(m_mutex);
    if (!AliveLocked(generation)) return ReadResult::kFailed;
    const auto self = std::this_thread::get_id();
    if (m_exchangeOwner && *m_exchangeOwner != self) m_interleave.store(true);
    const auto endExchange = [&] {
        if (m_chunkPage < 0) m_exchangeOwner.reset();
    };
    if (m_readsSincePlan++ == m_plan.failReadAt) {
        if (!m_answers.empty()) m_answers.pop_front();
        endExchange();
        return ReadResult::kFailed;
    }
    const auto ready = [&] { return !AliveLocked(generation) || AnswerReadyLocked(Clock::now()); };
    for (;;) {
        if (stop.stop_requested()) {
            GiveUpLocked();
            endExchange();
            return ReadResult::kStopped;
        }
        if (!AliveLocked(generation)) return ReadResult::kFailed;
        const auto now = Clock::now();
        if (AnswerReadyLocked(now)) break;
        if (now >= deadline) {
            GiveUpLocked();
            endExchange();
            return ReadResult::kTimedOut;
        }
        auto wake = deadline;
        if (!m_answers.empty() && !m_answers.front().heldForGiveUp) {
            wake = std::min(wake, m_answers.front().readyAt);
        }
        m_changed.wait_until(lock, stop, wake, ready);
    }
    const Answer answer = m_answers.front();
    m_answers.pop_front();
    if (answer.length < kPayloadSize && payloadLength == nullptr) {
        // The seam has no short reports: a transfer that ended early is a
        // failed read, with the caller's report as it was.
        endExchange();
        return ReadResult::kFailed;
    }
    report = answer.report;
    if (payloadLength != nullptr) *payloadLength = answer.length;
    m_trace.push_back({TraceEntry::Kind::kRead, report, self});
    ++m_reads;
    endExchange();
    return ReadResult::kAnswered;
}

}  // namespace qv::sim
