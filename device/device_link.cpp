#include "device/device_link.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qv {

DeviceLink::Lock& DeviceLink::Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        Release();
        m_link = std::exchange(other.m_link, nullptr);
    }
    return *this;
}

void DeviceLink::Lock::Release() {
    DeviceLink* link = std::exchange(m_link, nullptr);
    if (link == nullptr) return;
    link->m_stop = {};
    link->m_owner.store(std::thread::id{});
    {
        std::lock_guard guard(link->m_lockMutex);
        link->m_locked = false;
    }
    link->m_lockFree.notify_one();
}

DeviceLink::DeviceLink(std::shared_ptr<HidBus> bus, std::chrono::milliseconds answerTimeout)
    : m_bus(std::move(bus)), m_answerTimeout(answerTimeout) {}

DeviceLink::~DeviceLink() = default;

DeviceLink::Lock DeviceLink::Acquire(StopToken stop) {
    std::unique_lock guard(m_lockMutex);
    if (!m_lockFree.wait(guard, stop, [this] { return !m_locked; })) return Lock{};
    m_locked = true;
    m_owner.store(std::this_thread::get_id());
    m_stop = stop;
    return Lock{this};
}

void DeviceLink::RequireLock() const {
    // Two exchanges interleaving on the shared buffers would corrupt both;
    // calling without the lock is a programming error, not a device fault.
    if (m_owner.load() != std::this_thread::get_id()) {
        std::fputs("DeviceLink used without holding its lock\n", stderr);
        std::abort();
    }
}

int DeviceLink::FindDevice() {
    RequireLock();
    return KeepFirst([](const HidInterfaceInfo&) { return true; });
}

int DeviceLink::FindDeviceAt(const std::string& path) {
    RequireLock();
    return KeepFirst([&path](const HidInterfaceInfo& info) { return info.path == path; });
}

int DeviceLink::FindDeviceWhere(const std::function<bool(const HidInterfaceInfo&)>& wanted) {
    RequireLock();
    return KeepFirst(wanted);
}

template <typename Wanted>
int DeviceLink::KeepFirst(Wanted wanted) {
    // Which interface was identified is kept across the walk: the caller
    // asks afterwards whether the walk came back to it.
    m_firstSkipped = {};
    for (const HidInterfaceInfo& info : m_bus->Enumerate()) {
        if (!HasUnitIds(info.vendorId, info.productId)) continue;
        if (!wanted(info)) continue;
        // The very interface held: the port stays as it is. Closed and
        // opened again, it would leave a gap in which another program could
        // take the unit.
        if (m_port && SameInterface(m_kept, info)) return 1;
        // Another device at the node held, or one the bus cannot tell from
        // it: the old port goes first, or it would keep the node busy to
        // this very open.
        if (m_port && info.path == m_kept.path) ClosePort();
        OpenFailure why = OpenFailure::kNone;
        std::unique_ptr<HidPort> port = m_bus->Open(info.path, &why);
        if (!port) {
            // Access denied, held by another program, or gone since the walk
            // began.
            if (m_firstSkipped.path.empty()) m_firstSkipped = {info.path, why};
            continue;
        }
        ClosePort();
        m_port = std::move(port);
        m_kept = info;
        m_hDevice.store(m_port.get());
        // The unit may have sent something before this port was there to
        // take it (a simulated unit keeps one queue for every port).
        m_staleInputPossible = true;
        m_answersOwed = 0;
        return 1;
    }
    ClosePort();
    return 0;
}

int DeviceLink::IdentifyDevice() {
    RequireLock();
    m_identified.reset();
    m_deviceType.reset();
    if (!SendCommand(CMD_READ_INFO)) return 0;
    if (ReadAnswer() != ReadResult::kAnswered) return 0;
    const DeviceInfo info = DecodeReadInfo(m_inReport);
    m_deviceType = info.type;
    m_deviceVersion.store(info.version);
    if (info.type != kDeviceTypeId) return 0;
    m_identified = m_kept;
    return 1;
}

void DeviceLink::CloseDevice() {
    RequireLock();
    ClosePort();
    m_identified.reset();
}

void DeviceLink::ClosePort() {
    m_hDevice.store(nullptr);
    m_port.reset();
    m_kept = {};
}

std::optional<std::uint16_t> DeviceLink::DeviceType() const {
    RequireLock();
    return m_deviceType;
}

const DeviceLink::SkippedInterface& DeviceLink::FirstSkipped() const {
    RequireLock();
    return m_firstSkipped;
}

const HidInterfaceInfo& DeviceLink::KeptInterface() const {
    RequireLock();
    return m_kept;
}

bool DeviceLink::KeptIsIdentified() const {
    RequireLock();
    return m_port && m_identified && SameInterface(*m_identified, m_kept);
}

bool DeviceLink::WriteOut(bool answerFollows) {
    if (!m_port) return false;
    // The answer is the next input report after the request: one that came
    // before it (an answer that arrived after its read gave up, a report
    // the unit sent unasked) would otherwise be taken for it, and leave
    // every later answer one behind. Where nothing of the kind can be
    // waiting, the queue is not looked at: on a real link that look is a
    // round trip of its own before every request.
    if (answerFollows && (m_staleInputPossible || m_answersOwed > 0)) {
        const std::size_t dropped = m_port->DiscardInput();
        m_staleInputPossible = false;
        m_answersOwed -= std::min(dropped, m_answersOwed);
    }
    if (!m_port->Write(m_outReport)) return false;
    m_dwWritten = kReportSize;
    return true;
}

bool DeviceLink::SendCommand(std::uint8_t code) {
    RequireLock();
    EncodeCommand(m_outReport, code);
    return WriteOut(CommandExpectsAnswer(code));
}

bool DeviceLink::SendErasePage(std::uint32_t address, std::uint8_t pageCounter) {
    RequireLock();
    EncodeErasePage(m_outReport, address, pageCounter);
    return WriteOut(true);
}

bool DeviceLink::SendReadChecksum(std::uint32_t address) {
    RequireLock();
    EncodeReadChecksum(m_outReport, address);
    return WriteOut(true);
}

bool DeviceLink::SendDataChunk(const std::uint8_t* chunk) {
    RequireLock();
    EncodeDataChunk(m_outReport, chunk);
    return WriteOut(false);
}

ReadResult DeviceLink::ReadAnswer() {
    RequireLock();
    if (!m_port) return ReadResult::kFailed;
    const auto deadline = std::chrono::steady_clock::now() + m_answerTimeout;
    const std::uint8_t asked = CommandCodeOf(m_outReport);
    for (;;) {
        HidReport in;
        const ReadResult r = m_port->Read(in, deadline, m_stop);
        if (r != ReadResult::kAnswered) {
            // The unit may still send the answer this read gave up on.
            ++m_answersOwed;
            return r;
        }
        const std::uint8_t answered = CommandCodeOf(in);
        const bool anotherRequests = answered != 0 && answered != asked;
        if (anotherRequests && m_answersOwed > 0) {
            // The answer an earlier read gave up on, come only after this
            // request went out: taken for this one's, it would put every
            // later answer a step behind, and send a page's data while the
            // unit still erases it. Its command word says whose it is; this
            // request's own answer is still to come, within the same bound.
            --m_answersOwed;
            continue;
        }
        // Nothing is owed, so this is taken as the answer whatever it
        // carries; but something may be amiss, and the next request looks
        // at the queue first.
        if (anotherRequests) m_staleInputPossible = true;
        m_inReport = in;
        m_dwRead = kReportSize;
        return r;
    }
}

}  // namespace qv
