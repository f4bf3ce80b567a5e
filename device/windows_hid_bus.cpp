#include "device/windows_hid_bus.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h: the device property keys are defined here, not imported.
#include <initguid.h>

// Only after initguid.h, which makes it define the keys.
#include <cfgmgr32.h>
#include <devpkey.h>
#include <setupapi.h>
// Declared without C linkage in the mingw-w64 headers.
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "device/stop.h"

namespace qv {
namespace {

// A write that the unit never takes (a wedged endpoint, a hub that hangs)
// would otherwise block the link for good. One second is the bound the link
// gives an answer, too.
constexpr DWORD kWriteTimeoutMs = 1000;

// One wait at most this long; a later deadline takes several. Keeps a far
// deadline from becoming INFINITE.
constexpr long long kLongestWaitMs = 60'000;

// Closes a handle on every way out of a scope.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : m_h(h) {}
    ~Handle() {
        if (*this) CloseHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    explicit operator bool() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

class WindowsHidPort final : public HidPort {
public:
    explicit WindowsHidPort(HANDLE device)
        : m_device(device),
          m_ioDone(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_stopRequested(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

    bool Ready() const { return m_device && m_ioDone && m_stopRequested; }

    bool Write(const HidReport& report) override {
        // The unit uses no numbered reports. Windows takes an output report
        // as the report id (0) followed by the 64 payload bytes, 65 bytes in
        // all, which is the report exactly as it stands.
        OVERLAPPED ov = Start();
        DWORD written = 0;
        if (!WriteFile(m_device.get(), report.data(), kReportSize, nullptr, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            if (WaitForSingleObject(m_ioDone.get(), kWriteTimeoutMs) != WAIT_OBJECT_0) {
                Abandon(ov);
                return false;
            }
        }
        if (!GetOverlappedResult(m_device.get(), &ov, &written, FALSE)) return false;
        return written == kReportSize;
    }

    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    StopToken stop) override {
        if (stop.stop_requested()) return ReadResult::kStopped;
        if (std::chrono::steady_clock::now() >= deadline) return ReadResult::kTimedOut;
        // Unlike hidraw, Windows delivers each input report with its report
        // id byte in front, 0 for the unit's unnumbered reports: the 65
        // bytes a read gives are report bytes 0..64 as they stand, payload
        // from byte 1. Taking them as payload only would shift every answer
        // field by one byte.
        std::uint8_t in[kReportSize];
        OVERLAPPED ov = Start();
        if (!ReadFile(m_device.get(), in, sizeof in, nullptr, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return ReadResult::kFailed;
            const std::optional<ReadResult> ended = AwaitRead(ov, deadline, stop);
            if (ended) return *ended;
        }
        DWORD got = 0;
        if (!GetOverlappedResult(m_device.get(), &ov, &got, FALSE)) return ReadResult::kFailed;
        return Deliver(in, got, report);
    }

    std::size_t DiscardInput() override {
        // The HID class driver's queue of input reports for this handle; no
        // read is pending between the link's exchanges. It does not say how
        // many it dropped.
        HidD_FlushQueue(m_device.get());
        return 0;
    }

private:
    // A fresh OVERLAPPED on the port's event, which is reset: one transfer
    // at a time, the link's lock sees to that.
    OVERLAPPED Start() {
        ResetEvent(m_ioDone.get());
        OVERLAPPED ov{};
        ov.hEvent = m_ioDone.get();
        return ov;
    }

    // Cancels the transfer and waits until Windows has let go of its buffer,
    // which lives on the caller's stack.
    bool Abandon(OVERLAPPED& ov) {
        CancelIoEx(m_device.get(), &ov);
        DWORD ignored = 0;
        return GetOverlappedResult(m_device.get(), &ov, &ignored, TRUE) != FALSE;
    }

    // Waits for a pending read until it completes (empty result), the
    // deadline passes or a stop is requested.
    std::optional<ReadResult> AwaitRead(OVERLAPPED& ov,
                                        std::chrono::steady_clock::time_point deadline,
                                        StopToken stop) {
        ResetEvent(m_stopRequested.get());
        const StopCallback wake(stop, [this] { SetEvent(m_stopRequested.get()); });
        const HANDLE events[] = {m_ioDone.get(), m_stopRequested.get()};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const DWORD waitMs =
                static_cast<DWORD>(std::clamp<long long>(left.count(), 0, kLongestWaitMs));
            const DWORD woke = WaitForMultipleObjects(2, events, FALSE, waitMs);
            if (woke == WAIT_OBJECT_0) return std::nullopt;
            const bool stopped = woke == WAIT_OBJECT_0 + 1;
            if (!stopped && woke == WAIT_TIMEOUT && std::chrono::steady_clock::now() < deadline)
                continue;  // woke a little early
            // A report that completed the read while it was being given up
            // is an answer all the same: the unit sent it for this request.
            if (Abandon(ov)) return std::nullopt;
            if (stopped) return ReadResult::kStopped;
            return woke == WAIT_TIMEOUT ? ReadResult::kTimedOut : ReadResult::kFailed;
        }
    }

    static ReadResult Deliver(const std::uint8_t* in, DWORD got, HidReport& report) {
        // Every answer of the unit fills the whole report. A shorter one
        // would leave the rest of the in-report holding an earlier answer's
        // bytes, read back as if the unit had sent them.
        if (got < kReportSize) return ReadResult::kFailed;
        std::memcpy(report.data(), in, kReportSize);
        return ReadResult::kAnswered;
    }

    const Handle m_device;
    const Handle m_ioDone;         // signalled when the transfer under way ends
    const Handle m_stopRequested;  // signalled by the stop token of the read
};

struct Ids {
    std::uint16_t vendor;
    std::uint16_t product;
    std::string serial;
};

// A USB string descriptor holds at most 126 UTF-16 characters; the HID class
// driver adds the terminating zero.
constexpr ULONG kSerialBytes = 128 * sizeof(wchar_t);

std::string Utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));
    return out;
}

// The unit's serial number, asked of the HID class driver. Only for an
// interface with the unit's ids: the driver may ask the device for the
// string, and no other device is talked to.
std::string SerialOf(HANDLE query) {
    wchar_t serial[kSerialBytes / sizeof(wchar_t) + 1] = {};
    if (!HidD_GetSerialNumberString(query, serial, kSerialBytes)) return {};
    return Utf8(serial);
}

// The ids of the interface at `path`. The handle is opened with no access at
// all: the HID class driver answers the attribute query on it, but no report
// can go to or come from the device, so walking the bus never does I/O on
// any device but the unit. It also opens devices that Windows keeps for
// itself (keyboards, mice), which a read-write open would be refused.
std::optional<Ids> IdsOf(const std::string& path) {
    const Handle query(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    if (!query) return std::nullopt;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    if (!HidD_GetAttributes(query.get(), &attributes)) return std::nullopt;
    Ids ids{attributes.VendorID, attributes.ProductID, {}};
    if (HasUnitIds(attributes.VendorID, attributes.ProductID)) {
        ids.serial = SerialOf(query.get());
    }
    return ids;
}

// Where the USB device the interface belongs to sits: the location its hub
// driver reports ("Port_#0002.Hub_#0003"). The HID device node itself, and
// the interface node of a composite device, report none of that form, so
// the walk goes up until a node does.
std::string LocationOf(DEVINST node) {
    constexpr int kMostLevels = 4;  // HID node, interface, USB device, hub
    constexpr const char kPortPrefix[] = "Port_#";
    for (int level = 0; level < kMostLevels; ++level) {
        char location[256] = {};
        ULONG size = sizeof location - 1;
        ULONG type = 0;
        if (CM_Get_DevNode_Registry_PropertyA(node, CM_DRP_LOCATION_INFORMATION, &type, location,
                                              &size, 0) == CR_SUCCESS &&
            type == REG_SZ && std::strncmp(location, kPortPrefix, sizeof kPortPrefix - 1) == 0) {
            return location;
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
        node = parent;
    }
    return {};
}

// What tells this device from one that shows up at the same path later. The
// interface path and the instance id are derived from where a device without
// a serial number sits on the bus, so another unit (or the same one) plugged
// into the same port gets both again; the time the device last arrived tells
// them apart. Where Windows keeps no arrival time, the instance id alone.
std::string InstanceOf(HDEVINFO list, SP_DEVINFO_DATA& device) {
    DWORD size = 0;
    SetupDiGetDeviceInstanceIdA(list, &device, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<char> id(size);
    if (!SetupDiGetDeviceInstanceIdA(list, &device, id.data(), size, nullptr)) return {};
    std::string instance(id.data());
    DEVPROPTYPE type = 0;
    FILETIME arrived{};
    if (SetupDiGetDevicePropertyW(list, &device, &DEVPKEY_Device_LastArrivalDate, &type,
                                  reinterpret_cast<PBYTE>(&arrived), sizeof arrived, nullptr, 0) &&
        type == DEVPROP_TYPE_FILETIME) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, " arrived %08lX%08lX", arrived.dwHighDateTime,
                      arrived.dwLowDateTime);
        instance += stamp;
    }
    return instance;
}

OpenFailure FailureOf(DWORD error) {
    switch (error) {
        case ERROR_SHARING_VIOLATION:
            return OpenFailure::kBusy;
        case ERROR_ACCESS_DENIED:
            return OpenFailure::kNoAccess;
        default:
            return OpenFailure::kGone;
    }
}

// The device path of the interface, and the device it belongs to.
std::optional<std::string> PathOf(HDEVINFO list, SP_DEVICE_INTERFACE_DATA& iface,
                                  SP_DEVINFO_DATA& device) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(list, &iface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return std::nullopt;
    // DWORD storage: the record starts with a DWORD and must be aligned so.
    std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // The size of the record's fixed part, not of the whole allocation.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(list, &iface, detail, size, nullptr, &device))
        return std::nullopt;
    return std::string(detail->DevicePath);
}

}  // namespace

std::vector<HidInterfaceInfo> WindowsHidBus::Enumerate() {
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    // One list for the whole walk: the order is SetupAPI's, and stays put
    // while no device comes or goes. A failure of the setup services looks
    // the same as no device at all.
    const HDEVINFO list =
        SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (list == INVALID_HANDLE_VALUE) return {};
    std::vector<HidInterfaceInfo> found;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(list, nullptr, &hidClass, index, &iface);
         ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        // An interface that went away since the list was made, or whose ids
        // cannot be read, is skipped; it must not hide the ones after it.
        const std::optional<std::string> path = PathOf(list, iface, device);
        if (!path) continue;
        const std::optional<Ids> ids = IdsOf(*path);
        if (!ids) continue;
        found.push_back({*path, ids->vendor, ids->product, InstanceOf(list, device),
                         LocationOf(device.DevInst), ids->serial});
    }
    SetupDiDestroyDeviceInfoList(list);
    return found;
}

std::unique_ptr<HidPort> WindowsHidBus::Open(const std::string& path, OpenFailure* why) {
    // Reading is shared, writing is not: a second program that asks to write
    // is refused while this handle lives (the attribute queries of a bus
    // walk ask for no access and still work).
    const HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        if (why != nullptr) *why = FailureOf(GetLastError());
        return nullptr;
    }
    auto port = std::make_unique<WindowsHidPort>(device);
    if (!port->Ready()) {
        if (why != nullptr) *why = OpenFailure::kGone;
        return nullptr;
    }
    if (why != nullptr) *why = OpenFailure::kNone;
    return port;
}

}  // namespace qv
