#include "ui/queued_monitor_view.h"

#include <QMetaObject>
#include <QObject>
#include <utility>

namespace qv {

QueuedMonitorView::QueuedMonitorView(QObject* context, MonitorView* target)
    : m_link(std::make_shared<Link>()) {
    m_link->context = context;
    m_link->target = target;
}

QueuedMonitorView::~QueuedMonitorView() {
    Detach();
}

void QueuedMonitorView::Detach() {
    std::lock_guard guard(m_link->mutex);
    m_link->context = nullptr;
    m_link->target = nullptr;
}

template <typename Call>
void QueuedMonitorView::Post(Call call) {
    std::lock_guard guard(m_link->mutex);
    // Posting under the lock: Detach() cannot slip in between the check and
    // the post, so nothing is posted to a context that is being destroyed.
    // Qt discards what is still queued for a context once it is destroyed.
    if (m_link->context == nullptr) return;
    QMetaObject::invokeMethod(
        m_link->context,
        [link = m_link, call = std::move(call)] {
            MonitorView* target;
            {
                std::lock_guard inner(link->mutex);
                target = link->target;
            }
            // Detach() runs on this same thread, so the target cannot go
            // away between the check and the call.
            if (target != nullptr) call(*target);
        },
        Qt::QueuedConnection);
}

void QueuedMonitorView::SetDeviceText(const std::string& text) {
    Post([text](MonitorView& view) { view.SetDeviceText(text); });
}

void QueuedMonitorView::SetDeviceVersionText(const std::string& text) {
    Post([text](MonitorView& view) { view.SetDeviceVersionText(text); });
}

void QueuedMonitorView::EnableUpdate(bool enabled) {
    Post([enabled](MonitorView& view) { view.EnableUpdate(enabled); });
}

void QueuedMonitorView::SetProgressPos(int pos) {
    Post([pos](MonitorView& view) { view.SetProgressPos(pos); });
}

}  // namespace qv
