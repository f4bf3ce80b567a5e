#include "device/hidapi_bus.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace qv {
namespace {

// hid_read_timeout() cannot be woken from outside, so a long wait is cut into
// slices; a stop request is seen at the next slice boundary. Each slice still
// returns as soon as a report arrives, so the slicing costs no latency.
constexpr int kReadSliceMs = 20;

// Orders "/dev/hidraw2" before "/dev/hidraw10": the node number, not the
// character order, is what stays put while devices come and go.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

class HidapiPort final : public HidPort {
public:
    explicit HidapiPort(hid_device* dev) : m_dev(dev) {}
    ~HidapiPort() override { hid_close(m_dev); }
    HidapiPort(const HidapiPort&) = delete;
    HidapiPort& operator=(const HidapiPort&) = delete;

    bool Write(const HidReport& report) override {
        // The unit uses no numbered reports. hidraw takes the report id as
        // the first byte and sends the 64 bytes behind it, so the 65-byte
        // report, id 0 first, is written exactly as it stands.
        return hid_write(m_dev, report.data(), report.size()) >= 0;
    }

    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    std::stop_token stop) override {
        // In the other direction hidraw delivers only the 64 payload bytes of
        // an unnumbered report, without an id byte. They belong in report
        // bytes 1..64 with byte 0 the (implicit) report id 0. Getting this
        // mapping wrong shifts every answer field by one byte.
        std::uint8_t payload[kPayloadSize];
        for (;;) {
            if (stop.stop_requested()) return ReadResult::kStopped;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ReadResult::kTimedOut;
            const int slice = static_cast<int>(std::min<long long>(left.count(), kReadSliceMs));
            const int n = hid_read_timeout(m_dev, payload, sizeof payload, slice);
            if (n < 0) return ReadResult::kFailed;
            if (n > 0) {
                report[0] = 0;
                std::memcpy(report.data() + 1, payload, static_cast<std::size_t>(n));
                return ReadResult::kAnswered;
            }
        }
    }

private:
    hid_device* m_dev;
};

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
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* d = list; d != nullptr; d = d->next) {
        if (d->path == nullptr) continue;
        const bool seen = std::any_of(found.begin(), found.end(),
                                      [&](const auto& f) { return f.path == d->path; });
        if (!seen) found.push_back({d->path, d->vendor_id, d->product_id});
    }
    hid_free_enumeration(list);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return NaturalLess(a.path, b.path); });
    return found;
}

std::unique_ptr<HidPort> HidapiBus::Open(const std::string& path) {
    hid_device* dev = hid_open_path(path.c_str());
    if (dev == nullptr) return nullptr;
    return std::make_unique<HidapiPort>(dev);
}

}  // namespace qv
