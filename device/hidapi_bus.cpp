#include "device/hidapi_bus.h"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "device/node_order.h"
#include "device/port_path.h"

namespace qv {
namespace {

// hid_read_timeout() cannot be woken from outside, so a long wait is cut into
// slices; a stop request is seen at the next slice boundary. Each slice still
// returns as soon as a report arrives, so the slicing costs no latency.
constexpr int kReadSliceMs = 20;

// An open descriptor of the node that holds the program's exclusive lock on
// it. hidapi keeps its own descriptor to itself, so the lock lives on one of
// ours; flock belongs to the open file, and lasts until this one is closed.
class NodeLock {
public:
    NodeLock() = default;
    explicit NodeLock(int fd) : m_fd(fd) {}
    ~NodeLock() {
        if (m_fd >= 0) close(m_fd);
    }
    NodeLock(NodeLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    NodeLock& operator=(NodeLock&&) = delete;
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

private:
    int m_fd = -1;
};

OpenFailure FailureOf(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return OpenFailure::kNoAccess;
        case EWOULDBLOCK:
            return OpenFailure::kBusy;
        default:
            return OpenFailure::kGone;
    }
}

// Locks the node for this program: a second program of ours, or a second
// port of this one, finds it busy. Non-blocking: a unit another program
// holds is skipped at once, as one that cannot be opened is.
std::optional<NodeLock> LockNode(const std::string& path, OpenFailure& why) {
    // Read-only and non-blocking: this descriptor never reads, and must not
    // wait in open() on anything.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = FailureOf(errno);
        return std::nullopt;
    }
    NodeLock lock(fd);
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        why = errno == EWOULDBLOCK ? OpenFailure::kBusy : FailureOf(errno);
        return std::nullopt;
    }
    return lock;
}

class HidapiPort final : public HidPort {
public:
    HidapiPort(hid_device* dev, NodeLock lock) : m_dev(dev), m_lock(std::move(lock)) {}
    // hidapi's descriptor closes before the lock's: the node is ours until
    // we have stopped using it.
    ~HidapiPort() override { hid_close(m_dev); }
    HidapiPort(const HidapiPort&) = delete;
    HidapiPort& operator=(const HidapiPort&) = delete;

    bool Write(const HidReport& report) override {
        // The unit uses no numbered reports. hidraw takes the report id as
        // the first byte and sends the 64 bytes behind it, so the 65-byte
        // report, id 0 first, is written exactly as it stands.
        for (;;) {
            errno = 0;
            if (hid_write(m_dev, report.data(), report.size()) >= 0) return true;
            // Interrupted by a signal before the report went out: send it.
            if (errno != EINTR) return false;
        }
    }

    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    StopToken stop) override {
        // In the other direction hidraw delivers only the 64 payload bytes of
        // an unnumbered report, without an id byte. They belong in report
        // bytes 1..64 with byte 0 the (implicit) report id 0. Getting this
        // mapping wrong shifts every answer field by one byte.
        std::uint8_t payload[kPayloadSize];
        m_shortLength = 0;
        for (;;) {
            if (stop.stop_requested()) return ReadResult::kStopped;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ReadResult::kTimedOut;
            const int slice = static_cast<int>(std::min<long long>(left.count(), kReadSliceMs));
            errno = 0;
            const int n = hid_read_timeout(m_dev, payload, sizeof payload, slice);
            // A signal that arrives while the read waits (one the program
            // holds until the update has ended, say) ends the wait early; the
            // answer is still to come.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return ReadResult::kFailed;
            // Every answer of the unit fills the whole report. A shorter one
            // would leave the rest of the in-report holding an earlier
            // answer's bytes, read back as if the unit had sent them.
            if (n > 0 && n < static_cast<int>(kPayloadSize)) {
                m_shortLength = static_cast<std::size_t>(n);
                return ReadResult::kFailed;
            }
            if (n > 0) {
                report[0] = 0;
                std::memcpy(report.data() + 1, payload, kPayloadSize);
                return ReadResult::kAnswered;
            }
        }
    }

    std::size_t DiscardInput() override {
        // hidraw queues at most 64 reports per open node; the bound keeps a
        // unit that floods the endpoint from holding the request up.
        std::uint8_t payload[kPayloadSize];
        std::size_t dropped = 0;
        for (int left = kMostDiscarded; left > 0; --left) {
            errno = 0;
            const int n = hid_read_timeout(m_dev, payload, sizeof payload, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // empty, or the node failed: the request's own write will say so
            ++dropped;
        }
        return dropped;
    }

    std::size_t ShortAnswerLength() const override { return m_shortLength; }

private:
    static constexpr int kMostDiscarded = 128;
    hid_device* m_dev;
    std::size_t m_shortLength = 0;
    NodeLock m_lock;
};

// The HID device a hidraw node belongs to, as the kernel names it
// ("0003:0079:1836.000A"). The number after the dot counts up with every HID
// device the kernel creates, so a node number that is reused for another
// device (or the same one plugged in again) never shows the same name.
std::string InstanceOf(const std::string& path) {
    const std::string node = std::filesystem::path(path).filename().string();
    if (node.empty()) return {};
    // The whole resolved path: the name, and where on the bus it sits.
    std::error_code error;
    const std::filesystem::path device =
        std::filesystem::canonical("/sys/class/hidraw/" + node + "/device", error);
    if (error) return {};
    return device.string();
}

// hidapi's strings are wide; the rest of the program speaks UTF-8.
std::string Utf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != 0; ++text) {
        const auto c = static_cast<std::uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

HidapiBus::HidapiBus() {
    static std::once_flag once;
    std::call_once(once, [] { hid_init(); });
}

HidapiBus::~HidapiBus() = default;

std::vector<HidInterfaceInfo> HidapiBus::Enumerate() {
    // On Linux the ids come from sysfs (through udev): enumerating opens no
    // device, so interfaces that do not match are never touched.
    // hidapi lists a device once per top-level collection; the unit is
    // opened by path, so each path counts once.
    std::vector<HidInterfaceInfo> found;
    std::lock_guard lock(m_mutex);
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
        if (d->path == nullptr) continue;
        const bool seen = std::any_of(found.begin(), found.end(),
                                      [&](const auto& f) { return f.path == d->path; });
        if (seen) continue;
        HidInterfaceInfo info{d->path, d->vendor_id, d->product_id, InstanceOf(d->path), {}, {}};
        // The device folder sits below the USB device whose ports name it.
        info.port = PortPathIn(info.instance);
        info.serial = Utf8(d->serial_number);
        found.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return NaturalLess(a.path, b.path); });
    return found;
}

std::unique_ptr<HidPort> HidapiBus::Open(const std::string& path, OpenFailure* why) {
    OpenFailure failure = OpenFailure::kNone;
    std::optional<NodeLock> held = LockNode(path, failure);
    if (!held) {
        if (why != nullptr) *why = failure;
        return nullptr;
    }
    std::lock_guard lock(m_mutex);
    errno = 0;
    hid_device* dev = hid_open_path(path.c_str());
    if (dev == nullptr) {
        if (why != nullptr) *why = FailureOf(errno);
        return nullptr;
    }
    if (why != nullptr) *why = OpenFailure::kNone;
    return std::make_unique<HidapiPort>(dev, std::move(*held));
}

}  // namespace qv
