#include "ui/device_monitor.h"

#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "device/format_version.h"

namespace qv {

// How the events reach the passes.
//
// Events are only remembered here; the passes act on them as they act at the
// end of a full wait, under the link's lock, so that events change when a
// pass runs and never what it does. A wait ends early only for what its pass
// is about: a searching wait for the arrival of a unit, an attached wait for
// the removal of the node held. While busy nothing ends a wait (the pass
// would skip its work anyway, and would come round again at once); what came
// meanwhile stays remembered, and clearing busy ends the wait under way.
//
// An event is forgotten once a pass has done the work it calls for: a
// discovery forgets arrivals and removals (it sees the bus as it is now), a
// probe forgets removals (it has just found out whether the node is still
// there). An arrival stays remembered while attached: when that unit goes,
// the search for another one starts at once.
//
// The wait is ended through its stop token: the clock sees an event as the
// end of that wait, exactly as it would see the monitor's stop, so any clock
// (virtual ones included) can be woken without knowing about events.
class HotplugInbox {
public:
    explicit HotplugInbox(std::shared_ptr<MonitorState> state) : m_state(std::move(state)) {}

    // On the source's thread.
    void Post(const HotplugEvent& event) {
        std::lock_guard lock(m_mutex);
        if (IsUnitArrival(event)) {
            m_unitArrived = true;
        } else if (event.action == HotplugAction::kRemove) {
            // A flood of removals is remembered as "some node went", which
            // ends an attached wait as the held node's removal would.
            if (m_removed.size() < kMaxRemovalsKept) {
                m_removed.insert(event.path);
            } else {
                m_removedOverflow = true;
            }
        } else {
            return;  // some other device arrived
        }
        WakeIfWantedLocked();
    }

    // Right after m_bBusy has been cleared.
    void BusyEnded() {
        std::lock_guard lock(m_mutex);
        WakeIfWantedLocked();
    }

    // The calls below are the monitor thread's.

    // Waits for the pass; false when the monitor's stop came first.
    bool Wait(MonitorClock& clock, std::chrono::milliseconds duration, const StopToken& stop,
              bool attached) {
        StopSource waitEnd;
        const StopCallback stopped(stop, [&waitEnd] { waitEnd.request_stop(); });
        {
            std::lock_guard lock(m_mutex);
            m_attached = attached;
            m_wait = waitEnd;
            WakeIfWantedLocked();  // it may have come before the wait began
        }
        clock.WaitFor(duration, waitEnd.get_token());
        {
            std::lock_guard lock(m_mutex);
            m_wait.reset();
        }
        return !stop.stop_requested();
    }

    // With the link's lock held, right before the pass's device work.
    void DiscoveryRuns() {
        std::lock_guard lock(m_mutex);
        m_unitArrived = false;
        ForgetRemovalsLocked();
    }
    void ProbeRuns() {
        std::lock_guard lock(m_mutex);
        ForgetRemovalsLocked();
    }
    // The node the link holds now: its removal is what ends an attached wait.
    void Holding(const std::string& path) {
        std::lock_guard lock(m_mutex);
        m_held = path;
    }

    // A fresh start of the monitor knows nothing yet.
    void Forget() {
        std::lock_guard lock(m_mutex);
        m_unitArrived = false;
        ForgetRemovalsLocked();
        m_held.clear();
    }

private:
    static constexpr std::size_t kMaxRemovalsKept = 32;

    void ForgetRemovalsLocked() {
        m_removed.clear();
        m_removedOverflow = false;
    }

    void WakeIfWantedLocked() {
        if (!m_wait || m_state->m_bBusy.load()) return;
        const bool wanted =
            m_attached ? m_removedOverflow || m_removed.count(m_held) > 0 : m_unitArrived;
        if (wanted) m_wait->request_stop();
    }

    const std::shared_ptr<MonitorState> m_state;
    std::mutex m_mutex;
    bool m_unitArrived = false;
    std::set<std::string> m_removed;
    bool m_removedOverflow = false;
    std::string m_held;
    bool m_attached = false;           // what the wait under way is for
    std::optional<StopSource> m_wait;  // ends the wait under way
};

namespace {

// How the monitor keeps out of the Update handler's way.
//
// Every monitor step that touches the unit (discovery with identification,
// or one probe) runs under the link's lock, and checks m_bBusy only once it
// holds that lock. The Update handler sets m_bBusy, pauses, and then takes
// the same lock for its discovery and the whole update, clearing m_bBusy only
// after releasing it. So once m_bBusy is set, at most the one monitor step
// already under the lock finishes, and no further monitor device work starts
// until the handler is done, final message box included.
//
// The discovery step skips while busy too, not only the probe. Busy means
// the handler owns the unit, and its own discovery may just have opened it:
// a monitor discovery would close that handle and reopen the unit under the
// handler, with a read-info exchange of its own. The lock alone rules that
// out only while the handler holds it without a break; the flag covers the
// whole busy period, from the pause to after the final message.
//
// The view is told about a step only after the lock is released, so a slow
// view can never hold up the handler's device work.

// Blocks until the link is ours and the monitor may use it; an empty lock
// means this pass does no device work.
DeviceLink::Lock AcquireForMonitor(const MonitorContext& ctx, StopToken stop) {
    DeviceLink::Lock lock = ctx.link->Acquire(stop);
    // Acquire() can hand out a free lock although the stop was already
    // requested; no new exchange starts after a stop.
    if (!lock || stop.stop_requested() || ctx.state->m_bBusy.load()) return {};
    return lock;
}

// The pass's wait, ended early by the events it is about. False when the
// monitor is to stop.
bool WaitForPass(const MonitorContext& ctx, std::chrono::milliseconds duration,
                 const StopToken& stop, bool attached) {
    if (!ctx.hotplug) return ctx.clock->WaitFor(duration, stop);
    return ctx.hotplug->Wait(*ctx.clock, duration, stop, attached);
}

void SearchPass(const MonitorContext& ctx, StopToken stop, std::string& scratch) {
    if (!WaitForPass(ctx, kDiscoveryIntervalMs, stop, false)) return;
    int identified = 0;
    std::uint32_t version = 0;
    {
        DeviceLink::Lock lock = AcquireForMonitor(ctx, stop);
        if (!lock) return;
        if (ctx.hotplug) ctx.hotplug->DiscoveryRuns();
        if (ctx.link->FindDevice() == 0) return;
        if (ctx.hotplug) ctx.hotplug->Holding(ctx.link->KeptInterface().path);
        identified = ctx.link->IdentifyDevice();
        version = ctx.link->DeviceVersion();
    }
    // An identification cut short by the stop says nothing about the unit,
    // and the window that would show it is going away.
    if (stop.stop_requested()) return;
    if (identified == 1) {
        ctx.view->SetDeviceText(kIdentifiedUnitText);
        ctx.view->SetDeviceVersionText(FormatVersion(scratch, version));
        ctx.view->EnableUpdate(true);
    } else {
        // The unit stays open: only probes follow until one fails.
        ctx.view->SetDeviceText(kUnknownDeviceText);
    }
}

void ProbePass(const MonitorContext& ctx, StopToken stop) {
    if (!WaitForPass(ctx, kProbeIntervalMs, stop, true)) return;
    {
        DeviceLink::Lock lock = AcquireForMonitor(ctx, stop);
        if (!lock) return;
        if (ctx.hotplug) {
            ctx.hotplug->ProbeRuns();
            // The Update handler's own discovery may have kept another node.
            ctx.hotplug->Holding(ctx.link->KeptInterface().path);
        }
        // The keep-alive has no answer; a write that fails is the only sign
        // that the unit has gone.
        if (ctx.link->SendCommand(CMD_KEEP_ALIVE)) return;
        ctx.link->CloseDevice();
    }
    if (stop.stop_requested()) return;
    ctx.view->SetDeviceText("");
    ctx.view->SetDeviceVersionText("");
    ctx.view->EnableUpdate(false);
    ctx.view->SetProgressPos(0);
}

// Clears m_pMonitorThread however the thread body is left.
class EndOfThread {
public:
    explicit EndOfThread(MonitorState& state) : m_state(state) {}
    ~EndOfThread() {
        {
            std::lock_guard guard(m_state.endMutex);
            m_state.m_pMonitorThread.store(false);
        }
        m_state.threadEnded.notify_all();
    }
    EndOfThread(const EndOfThread&) = delete;
    EndOfThread& operator=(const EndOfThread&) = delete;

private:
    MonitorState& m_state;
};

}  // namespace

int MonitorThreadProc(MonitorContext context, StopToken stop) {
    EndOfThread end(*context.state);
    // The UI thread formats versions too; this thread keeps its own text.
    std::string scratch;
    while (context.state->m_bRunning.load() && !stop.stop_requested()) {
        if (context.link->HasDevice()) {
            ProbePass(context, stop);
        } else {
            SearchPass(context, stop, scratch);
        }
    }
    return 1;
}

DeviceMonitor::DeviceMonitor(std::shared_ptr<DeviceLink> link, std::shared_ptr<MonitorView> view,
                             std::shared_ptr<MonitorClock> clock,
                             std::shared_ptr<HotplugSource> hotplug)
    : m_context{std::move(link), std::move(view), std::move(clock),
                std::make_shared<MonitorState>(), nullptr},
      m_state(m_context.state),
      m_hotplugSource(std::move(hotplug)) {
    if (m_hotplugSource) m_context.hotplug = std::make_shared<HotplugInbox>(m_state);
}

DeviceMonitor::~DeviceMonitor() {
    Stop();
}

void DeviceMonitor::Start() {
    if (m_state->m_pMonitorThread.load()) return;
    if (m_thread.joinable()) m_thread.join();  // ended already: returns at once
    m_stopSource = StopSource{};
    m_state->m_bRunning.store(true);
    // Marked before the thread exists, so the thread's clearing it at its
    // end can never be overtaken by the marking.
    m_state->m_pMonitorThread.store(true);
    if (m_context.hotplug) {
        m_context.hotplug->Forget();
        m_subscription = m_hotplugSource->Subscribe(
            [inbox = m_context.hotplug](const HotplugEvent& event) { inbox->Post(event); });
    }
    try {
        m_thread = std::thread(MonitorThreadProc, m_context, m_stopSource.get_token());
    } catch (const std::system_error&) {
        // Without a thread the unit is never found, and stopping has
        // nothing to wait for.
        m_subscription.Cancel();
        m_state->m_bRunning.store(false);
        m_state->m_pMonitorThread.store(false);
    }
}

void DeviceMonitor::SetBusy(bool busy) {
    m_state->m_bBusy.store(busy);
    if (!busy && m_context.hotplug) m_context.hotplug->BusyEnded();
}

void DeviceMonitor::Stop() {
    m_state->m_bRunning.store(false);
    m_stopSource.request_stop();
    m_subscription.Cancel();
    if (!m_thread.joinable()) return;
    bool ended;
    {
        std::unique_lock lock(m_state->endMutex);
        ended = m_state->threadEnded.wait_for(lock, kStopWaitMs,
                                              [this] { return !m_state->m_pMonitorThread.load(); });
    }
    if (ended) {
        // The thread has left its loop; all that remains is its return.
        m_thread.join();
    } else {
        // Still in a call that ignores the stop. It holds its own references
        // to everything it uses, so it may finish after this object is gone.
        m_thread.detach();
    }
}

}  // namespace qv
