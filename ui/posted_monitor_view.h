// Carries the monitor's view calls from its thread to the UI thread.
//
// Every call is queued here and the UI thread is woken (by `wake`, which
// must not block: a posted message, a queued event) to carry the queue out
// on `target` through RunPending(). The calling thread never waits for the
// UI thread, so a UI thread that is itself waiting for the monitor to end
// cannot deadlock with it. Once Detach() has run, calls are dropped, both new
// ones and those still queued: the window they were meant for is going away,
// and the monitor may outlive it. The queue holds the calls themselves, so a
// wake-up lost with a destroyed window loses nothing that could leak.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/monitor_view.h"

namespace qv {

class PostedMonitorView final : public MonitorView {
public:
    // `target` lives in the UI thread and must stay valid until Detach().
    // `wake` is called on the monitor's thread, once for each batch of calls
    // that find the queue empty, and never after Detach() has returned.
    PostedMonitorView(MonitorView* target, std::function<void()> wake);
    ~PostedMonitorView() override;

    // UI thread: carries out the calls queued so far, in the order made.
    void RunPending();
    // UI thread. After it returns nothing reaches the target any more.
    void Detach();

    void SetDeviceText(const std::string& text) override;
    void SetDeviceVersionText(const std::string& text) override;
    void EnableUpdate(bool enabled) override;
    void SetProgressPos(int pos) override;

private:
    using Call = std::function<void(MonitorView&)>;
    void Post(Call call);

    std::mutex m_mutex;
    MonitorView* m_target = nullptr;  // guarded by m_mutex, like the rest
    std::function<void()> m_wake;
    std::deque<Call> m_pending;
};

}  // namespace qv
