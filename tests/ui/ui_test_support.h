// Shared pieces of the window tests: a QApplication for the whole run, a
// monitor clock the test can hold still, and a catcher for modal boxes.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "device/stop.h"
#include "ui/monitor_clock.h"

class QTimer;
class QWidget;

namespace qv::test {

// Runs the monitor fast (every wait lasts 1 ms) until Hold() is called; then
// every wait blocks until Release() or the stop.
class GateClock final : public MonitorClock {
public:
    bool WaitFor(std::chrono::milliseconds duration, qv::StopToken stop) override;
    void Hold();
    void Release();
    // True once the monitor sits in a held wait.
    bool Parked() const { return m_parked.load(); }

private:
    std::mutex m_mutex;
    qv::StopCondition m_changed;
    bool m_held = false;
    std::atomic<bool> m_parked{false};
};

// What a modal box showed.
struct ShownBox {
    QString caption;
    QString text;
    QString className;
};

// Watches for modal windows from a timer of the UI thread (the only thread
// that runs while a modal box waits) and hands each to a handler, by default
// one that records it and presses its OK button.
class ModalCatcher {
public:
    using Handler = std::function<void(QWidget* modal)>;
    ModalCatcher();
    explicit ModalCatcher(Handler handler);
    ~ModalCatcher();

    const std::vector<ShownBox>& Boxes() const { return m_boxes; }
    // Records the box and presses its OK button.
    void CloseWithOk(QWidget* modal);

private:
    void Poll();
    Handler m_handler;
    std::vector<ShownBox> m_boxes;
    QWidget* m_last = nullptr;
    QTimer* m_timer = nullptr;
};

}  // namespace qv::test
