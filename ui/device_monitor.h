// The device monitor: a thread that looks for the unit once a second while
// none is open, probes it every 200 ms while one is, and tells the window
// what it found through MonitorView. Plain C++: it needs no window to run.
//
// With a hotplug source the same passes come sooner: the arrival of a unit
// ends the searching wait, the removal of the node the link holds ends the
// attached wait, and the pass then runs as it would have at the end of its
// wait. Events change nothing else; without any, the rhythm alone finds and
// loses the unit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "device/device_link.h"
#include "device/hotplug.h"
#include "device/stop.h"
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

// The hotplug events the monitor has not acted on yet, and the wait they
// may end.
class HotplugInbox;

// Everything the thread uses; it holds its own copy of these references.
struct MonitorContext {
    std::shared_ptr<DeviceLink> link;
    std::shared_ptr<MonitorView> view;
    std::shared_ptr<MonitorClock> clock;
    std::shared_ptr<MonitorState> state;
    std::shared_ptr<HotplugInbox> hotplug;  // null without a hotplug source
};

// The thread's body: runs passes while m_bRunning is set and `stop` is not
// requested, then clears m_pMonitorThread as its last act. Returns 1.
int MonitorThreadProc(MonitorContext context, StopToken stop);

// Start(), Stop() and the destructor are called from the owner's thread;
// SetBusy(), Busy() and IsRunning() from any thread.
class DeviceMonitor {
public:
    // Without a hotplug source (null) the monitor runs on its rhythm alone.
    DeviceMonitor(std::shared_ptr<DeviceLink> link, std::shared_ptr<MonitorView> view,
                  std::shared_ptr<MonitorClock> clock = MakeRealClock(),
                  std::shared_ptr<HotplugSource> hotplug = nullptr);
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

    // Set by the Update handler around its own device work. Events that
    // arrive meanwhile are kept: clearing busy lets the pass they call for
    // run at once.
    void SetBusy(bool busy);
    bool Busy() const { return m_state->m_bBusy.load(); }

private:
    MonitorContext m_context;
    std::shared_ptr<MonitorState> m_state;
    const std::shared_ptr<HotplugSource> m_hotplugSource;
    HotplugSubscription m_subscription;  // while the thread runs
    StopSource m_stopSource;
    std::thread m_thread;
};

}  // namespace qv
