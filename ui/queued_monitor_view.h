// Carries the monitor's view calls from its thread to the UI thread.
//
// Every call is posted as a queued call to `context` (an object of the UI
// thread) and carried out there on `target`; the calling thread never waits
// for the UI thread, so a UI thread that is itself waiting for the monitor
// to end cannot deadlock with it. Once Detach() has run, calls are dropped,
// both new ones and those still queued: the window they were meant for is
// going away, and the monitor may outlive it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ui/monitor_view.h"

class QObject;

namespace qv {

class QueuedMonitorView final : public MonitorView {
public:
    // Both live in the UI thread; `target` must stay valid until Detach().
    QueuedMonitorView(QObject* context, MonitorView* target);
    ~QueuedMonitorView() override;

    // UI thread. After it returns nothing reaches the target any more.
    void Detach();

    void SetDeviceText(const std::string& text) override;
    void SetDeviceVersionText(const std::string& text) override;
    void EnableUpdate(bool enabled) override;
    void SetProgressPos(int pos) override;

private:
    struct Link {
        std::mutex mutex;
        QObject* context = nullptr;  // guarded by mutex, like target
        MonitorView* target = nullptr;
    };
    template <typename Call>
    void Post(Call call);

    const std::shared_ptr<Link> m_link;
};

}  // namespace qv
