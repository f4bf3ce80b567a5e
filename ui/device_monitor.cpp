#include "ui/device_monitor.h"

#include <string>
#include <system_error>
#include <utility>

#include "device/format_version.h"

namespace qv {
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
DeviceLink::Lock AcquireForMonitor(const MonitorContext& ctx, std::stop_token stop) {
    DeviceLink::Lock lock = ctx.link->Acquire(stop);
    // Acquire() can hand out a free lock although the stop was already
    // requested; no new exchange starts after a stop.
    if (!lock || stop.stop_requested() || ctx.state->m_bBusy.load()) return {};
    return lock;
}

void SearchPass(const MonitorContext& ctx, std::stop_token stop, std::string& scratch) {
    if (!ctx.clock->WaitFor(kDiscoveryIntervalMs, stop)) return;
    int identified = 0;
    std::uint32_t version = 0;
    {
        DeviceLink::Lock lock = AcquireForMonitor(ctx, stop);
        if (!lock) return;
        if (ctx.link->FindDevice() == 0) return;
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

void ProbePass(const MonitorContext& ctx, std::stop_token stop) {
    if (!ctx.clock->WaitFor(kProbeIntervalMs, stop)) return;
    {
        DeviceLink::Lock lock = AcquireForMonitor(ctx, stop);
        if (!lock) return;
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

int MonitorThreadProc(MonitorContext context, std::stop_token stop) {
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
                             std::shared_ptr<MonitorClock> clock)
    : m_context{std::move(link), std::move(view), std::move(clock),
                std::make_shared<MonitorState>()},
      m_state(m_context.state) {}

DeviceMonitor::~DeviceMonitor() {
    Stop();
}

void DeviceMonitor::Start() {
    if (m_state->m_pMonitorThread.load()) return;
    if (m_thread.joinable()) m_thread.join();  // ended already: returns at once
    m_stopSource = std::stop_source{};
    m_state->m_bRunning.store(true);
    // Marked before the thread exists, so the thread's clearing it at its
    // end can never be overtaken by the marking.
    m_state->m_pMonitorThread.store(true);
    try {
        m_thread = std::thread(MonitorThreadProc, m_context, m_stopSource.get_token());
    } catch (const std::system_error&) {
        // Without a thread the unit is never found, and stopping has
        // nothing to wait for.
        m_state->m_bRunning.store(false);
        m_state->m_pMonitorThread.store(false);
    }
}

void DeviceMonitor::Stop() {
    m_state->m_bRunning.store(false);
    m_stopSource.request_stop();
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
