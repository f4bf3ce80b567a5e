// The device link: owns the open unit, the two report buffers and the lock
// that keeps the UI thread's and the monitor's device work apart.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "device/hid_report.h"
#include "device/hid_seam.h"
#include "device/stop.h"

namespace qv {

inline constexpr std::uint16_t kTargetVendorId = 0x0079;
inline constexpr std::uint16_t kTargetProductId = 0x1836;
inline constexpr std::uint16_t kDeviceTypeId = 0x002C;

// Whether a device's ids are the unit's. Only the device type, read from an
// open unit, tells a Quorvel unit from another device with these ids.
constexpr bool HasUnitIds(std::uint16_t vendorId, std::uint16_t productId) {
    return vendorId == kTargetVendorId && productId == kTargetProductId;
}

// How long the link waits for one answer. The slowest answer the unit gives
// is the one to a page erase, which it sends once the page is blank: a few
// tens of milliseconds for a 512-byte flash page. One second leaves a wide
// margin for that (and for a loaded bus) while a unit that has gone silent
// is given up within a second.
inline constexpr std::chrono::milliseconds kAnswerTimeout{1000};

class DeviceLink {
public:
    explicit DeviceLink(std::shared_ptr<HidBus> bus,
                        std::chrono::milliseconds answerTimeout = kAnswerTimeout);
    ~DeviceLink();
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Holds the device for one step of work. While held, the reads of the
    // link are also cut short by the stop token the lock was taken with.
    class Lock {
    public:
        Lock() = default;
        Lock(Lock&& other) noexcept : m_link(std::exchange(other.m_link, nullptr)) {}
        Lock& operator=(Lock&& other) noexcept;
        ~Lock() { Release(); }
        explicit operator bool() const { return m_link != nullptr; }
        void Release();

    private:
        friend class DeviceLink;
        explicit Lock(DeviceLink* link) : m_link(link) {}
        DeviceLink* m_link = nullptr;
    };

    // Waits until the device is free. Returns an empty lock when `stop` was
    // requested first.
    [[nodiscard]] Lock Acquire(StopToken stop = {});

    // True while a unit is open. Safe without the lock.
    bool HasDevice() const { return m_hDevice.load() != nullptr; }

    // The last firmware version read from the unit on this link, by an
    // identification or by an update; 0 before any. Each link has its own,
    // so units updated side by side keep theirs apart. Safe without the lock.
    std::uint32_t DeviceVersion() const { return m_deviceVersion.load(); }
    void SetDeviceVersion(std::uint32_t version) { m_deviceVersion.store(version); }

    // The calls below need the lock, held by the calling thread. Those
    // returning int give 1 for success and 0 for failure.

    // Walks the HID interfaces in order and keeps the first one with the
    // unit's vendor and product ids open. An interface that cannot be opened
    // (no access, held by another program, gone) is skipped. The unit still
    // open stays open, without a moment's gap, when the walk comes to its
    // interface (same node, same device) first; otherwise it is closed, and
    // the walk ends with none open when it keeps no other.
    int FindDevice();
    // Keeps the interface at `path` open if it has the unit's vendor and
    // product ids; no other interface is opened. The unit still open is kept
    // or closed as by FindDevice.
    int FindDeviceAt(const std::string& path);
    // Keeps the first interface with the unit's ids that `wanted` accepts
    // open; no interface it turns down is opened.
    int FindDeviceWhere(const std::function<bool(const HidInterfaceInfo&)>& wanted);
    // Asks the open unit for its type and version; 1 when it is a supported
    // unit. The version is stored (DeviceVersion) whatever the type. A 1
    // also marks the open interface as the identified one.
    int IdentifyDevice();
    // The device type the last identification was answered with; empty when
    // no answer came.
    std::optional<std::uint16_t> DeviceType() const;
    // Closes the open unit and forgets which interface was identified.
    void CloseDevice();

    // The first interface with the unit's ids that the last discovery could
    // not open, and why; an empty path when it opened every one it tried.
    struct SkippedInterface {
        std::string path;
        OpenFailure why = OpenFailure::kNone;
    };
    const SkippedInterface& FirstSkipped() const;

    // The interface FindDevice kept open (empty path while none is).
    const HidInterfaceInfo& KeptInterface() const;
    // True while the interface FindDevice kept is the very one (same node,
    // same device behind it) that IdentifyDevice last accepted. A discovery
    // that keeps another interface, or the same node with another device
    // behind it, ends this until that one is identified in turn.
    bool KeptIsIdentified() const;
    // Whether the bus may reach real hardware (anything but simulated units).
    bool OnRealHardware() const { return !m_bus->IsSimulated(); }

    // The primitive exchanges. A send is one write; false when it failed
    // (or no unit is open).
    bool SendCommand(std::uint8_t code);
    bool SendErasePage(std::uint32_t address, std::uint8_t pageCounter);
    bool SendReadChecksum(std::uint32_t address);
    bool SendDataChunk(const std::uint8_t* chunk);
    // Reads one answer into the in-report, bounded by the answer timeout and
    // by the stop token of the lock. On anything but kAnswered the in-report
    // keeps its content. Answers are not matched to requests, with one
    // exception: while an answer that an earlier read gave up on is owed, a
    // report carrying another request's command word is taken for that one
    // and dropped, and the read goes on for its own.
    ReadResult ReadAnswer();

    const HidReport& InReport() const { return m_inReport; }
    const HidReport& OutReport() const { return m_outReport; }

private:
    void RequireLock() const;
    bool WriteOut(bool answerFollows);
    void ClosePort();
    template <typename Wanted>
    int KeepFirst(Wanted wanted);

    const std::shared_ptr<HidBus> m_bus;
    const std::chrono::milliseconds m_answerTimeout;

    std::mutex m_lockMutex;
    StopCondition m_lockFree;
    bool m_locked = false;  // guarded by m_lockMutex
    std::atomic<std::thread::id> m_owner{};
    StopToken m_stop;  // that of the current lock holder

    std::unique_ptr<HidPort> m_port;
    std::atomic<HidPort*> m_hDevice{nullptr};  // m_port.get(), readable without the lock
    HidInterfaceInfo m_kept;                   // what m_port was opened on
    std::optional<HidInterfaceInfo> m_identified;
    std::optional<std::uint16_t> m_deviceType;
    std::atomic<std::uint32_t> m_deviceVersion{0};
    SkippedInterface m_firstSkipped;
    // What may be waiting in the port's input queue that is no answer to
    // the next request: a report from before the port was opened, one that
    // looked like the answer to another request, or an answer still owed
    // to a read that gave up on it (which may come at any later time, so
    // the queue is looked at before every request until it has).
    bool m_staleInputPossible = false;
    std::size_t m_answersOwed = 0;
    HidReport m_outReport{};
    HidReport m_inReport{};
    std::uint32_t m_dwWritten = 0;
    std::uint32_t m_dwRead = 0;
};

}  // namespace qv
