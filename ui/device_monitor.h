// The device monitor: a thread that looks for the unit once a second while
// none is open, probes it every 200 ms while one is, and tells the window
// what it found through MonitorView. Plain C++: it needs no window to run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "device/device_link.h"
#include "ui/monitor_clock.h"
#include "ui/monitor_view.h"

namespace qv {

// The monitor's rhythm, and how long Stop() waits for the thread.
inline constexpr std::chrono::milliseconds kDiscoveryIntervalMs{1000};
inline constexpr std::chrono::milliseconds kProbeIntervalMs{200};
inline constexpr std::chrono::milliseconds kStopWaitMs{150};

// Device field texts.
inline constexpr const char* kIdentifiedUnitText = "Quorvel Update";
inline constexpr const char* kUnknownDeviceText = "Unknown device !";

// The flags the monitor thread shares with its owner. The block is shared by
// shared_ptr, so a thread that is still stuck in a platform call when its
// owner gives up waiting can finish later without touching freed memory.
struct MonitorState {
    std::atomic<bool> m_bRunning{false};        // the thread keeps going while set
    std::atomic<bool> m_bBusy{false};           // the Update handler owns the unit
    std::atomic<bool> m_pMonitorThread{false};  // a started thread has not ended yet

    // Lets Stop() sleep until the thread clears m_pMonitorThread.
    std::mutex endMutex;
    std::condition_variable threadEnded;
};

// Everything the thread uses; it holds its own copy of these references.
struct MonitorContext {
    std::shared_ptr<DeviceLink> link;
    std::shared_ptr<MonitorView> view;
    std::shared_ptr<MonitorClock> clock;
    std::shared_ptr<MonitorState> state;
};

// The thread's body: runs passes while m_bRunning is set and `stop` is not
// requested, then clears m_pMonitorThread as its last act. Returns 1.
int MonitorThreadProc(MonitorContext context, std::stop_token stop);

// Start(), Stop() and the destructor are called from the owner's thread;
// SetBusy(), Busy() and IsRunning() from any thread.
class DeviceMonitor {
public:
    DeviceMonitor(std::shared_ptr<DeviceLink> link, std::shared_ptr<MonitorView> view,
                  std::shared_ptr<MonitorClock> clock = MakeRealClock());
    ~DeviceMonitor();  // stops (bounded) if still running
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;

    // Starts the thread. Does nothing while an earlier thread has not ended.
    void Start();
    // Tells the thread to end and waits for it at most kStopWaitMs. A thread
    // still inside a platform call that ignores the stop (a write the kernel
    // holds until its own timeout) is left to finish on its own.
    void Stop();
    bool IsRunning() const { return m_state->m_pMonitorThread.load(); }

    // Set by the Update handler around its own device work.
    void SetBusy(bool busy) { m_state->m_bBusy.store(busy); }
    bool Busy() const { return m_state->m_bBusy.load(); }

private:
    MonitorContext m_context;
    std::shared_ptr<MonitorState> m_state;
    std::stop_source m_stopSource;
    std::thread m_thread;
};

}  // namespace qv
