#include "ui/posted_monitor_view.h"

#include <utility>

namespace qv {

PostedMonitorView::PostedMonitorView(MonitorView* target, std::function<void()> wake)
    : m_target(target), m_wake(std::move(wake)) {}

PostedMonitorView::~PostedMonitorView() {
    Detach();
}

void PostedMonitorView::Detach() {
    std::deque<Call> dropped;
    std::function<void()> wake;
    {
        std::lock_guard guard(m_mutex);
        m_target = nullptr;
        dropped.swap(m_pending);
        wake.swap(m_wake);
    }
    // Destroyed outside the lock: what the calls hold is the monitor's.
}

void PostedMonitorView::Post(Call call) {
    // Woken under the lock: Detach() cannot slip in between the check and
    // the wake, so nothing wakes a window that is being destroyed.
    std::lock_guard guard(m_mutex);
    if (m_target == nullptr) return;
    const bool wasEmpty = m_pending.empty();
    m_pending.push_back(std::move(call));
    if (wasEmpty && m_wake) m_wake();
}

void PostedMonitorView::RunPending() {
    for (;;) {
        Call call;
        MonitorView* target;
        {
            std::lock_guard guard(m_mutex);
            if (m_pending.empty() || m_target == nullptr) return;
            call = std::move(m_pending.front());
            m_pending.pop_front();
            target = m_target;
        }
        // Detach() runs on this same thread, so the target cannot go away
        // between the check and the call. A call may run an event loop (a
        // control that repaints) and so come back in here; each call is
        // taken off the queue before it runs, so none runs twice.
        call(*target);
    }
}

void PostedMonitorView::SetDeviceText(const std::string& text) {
    Post([text](MonitorView& view) { view.SetDeviceText(text); });
}

void PostedMonitorView::SetDeviceVersionText(const std::string& text) {
    Post([text](MonitorView& view) { view.SetDeviceVersionText(text); });
}

void PostedMonitorView::EnableUpdate(bool enabled) {
    Post([enabled](MonitorView& view) { view.EnableUpdate(enabled); });
}

void PostedMonitorView::SetProgressPos(int pos) {
    Post([pos](MonitorView& view) { view.SetProgressPos(pos); });
}

}  // namespace qv
