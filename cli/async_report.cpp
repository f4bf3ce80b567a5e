/*
 * Separates report calls from writing them out. A caller queues each call as a Pending entry under
 * m_mutex and returns at once. The thread started in the constructor pops entries in order and
 * hands them to the wrapped writer outside the lock. m_postedCount and m_writtenCount count the
 * entries queued and the entries handed on, which lets Flush and CloseUnlessStalled wait for a
 * given point. m_closing refuses new posts and lets the thread end once the queue is empty.
 */
#include "cli/async_report.h"

#include <utility>

namespace qv::cli {

// m_thread is declared last, so it is initialised last. Its lambda starts only after m_writer,
// both limits, the mutex and the queue exist. m_tickInterval may read m_writer because m_writer is
// declared before it.
AsyncReport::AsyncReport(std::unique_ptr<Report> writer, std::chrono::milliseconds stallLimit)
    : m_writer(std::move(writer)),
      m_stallLimit(stallLimit),
      m_tickInterval(m_writer->TickInterval()),
      m_thread([this] { WriteAll(); }) {}

AsyncReport::~AsyncReport() {
    Close();
}

void AsyncReport::Expect(const std::vector<std::string>& devices) {
    Post({}, [devices](Report& r) { r.Expect(devices); });
}

void AsyncReport::UnitFound(const std::string& device, std::uint16_t version) {
    Post(device, [device, version](Report& r) { r.UnitFound(device, version); });
}

void AsyncReport::Progress(const std::string& device, int done, int total) {
    std::lock_guard lock(m_mutex);
    if (m_closing) return;
    // The unit's last progress still waiting, with nothing else of the unit
    // queued behind it, takes the new figures.
    for (auto it = m_queue.rbegin(); it != m_queue.rend(); ++it) {
        if (it->device != device) continue;
        // Scanning from the back, the first entry for this unit is not a progress, such as its
        // result. Updating an older progress behind it would reorder the calls, so a fresh entry
        // is queued instead.
        if (!it->progress) break;
        it->done = done;
        it->total = total;
        // A merged update adds no entry, so m_postedCount stays as it is and a Flush already
        // waiting for that entry still waits for the same count.
        return;
    }
    m_queue.push_back({device, true, done, total, {}});
    ++m_postedCount;
    m_queued.notify_one();
}

void AsyncReport::Result(const UnitOutcome& outcome) {
    Post(outcome.device, [outcome](Report& r) { r.Result(outcome); });
}

void AsyncReport::Finish() {
    Post({}, [](Report& r) { r.Finish(); });
}

void AsyncReport::List(const std::vector<ListedUnit>& units) {
    Post({}, [units](Report& r) { r.List(units); });
}

void AsyncReport::Notice(const std::string& text, int exitCode) {
    Post({}, [text, exitCode](Report& r) { r.Notice(text, exitCode); });
}

void AsyncReport::Warning(const std::string& text) {
    Post({}, [text](Report& r) { r.Warning(text); });
}

void AsyncReport::Info(const std::string& text) {
    Post({}, [text](Report& r) { r.Info(text); });
}

void AsyncReport::Arrived(const std::string& device, const std::string& port,
                          const std::string& serial) {
    Post(device, [device, port, serial](Report& r) { r.Arrived(device, port, serial); });
}

void AsyncReport::Left(const std::string& device) {
    Post(device, [device](Report& r) { r.Left(device); });
}

void AsyncReport::Summary(const StationTally& tally, int exitCode) {
    Post({}, [tally, exitCode](Report& r) { r.Summary(tally, exitCode); });
}

void AsyncReport::Tallied(const StationTally& tally) {
    Post({}, [tally](Report& r) { r.Tallied(tally); });
}

void AsyncReport::Flush() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_postedCount;
    if (!WaitWhileWriting(
            lock, m_written, m_stallLimit, [&] { return m_writtenCount >= target; },
            [&] { return m_writtenCount; })) {
        m_gaveUpAt = m_writtenCount;  // the reader takes nothing
    }
}

bool AsyncReport::CloseUnlessStalled() {
    std::unique_lock lock(m_mutex);
    m_closing = true;
    m_queued.notify_one();
    // Nothing has moved since a Flush gave up: no second stall limit.
    if (!m_ended && m_gaveUpAt == m_writtenCount) return false;
    if (!WaitWhileWriting(
            lock, m_written, m_stallLimit, [&] { return m_ended; },
            [&] { return m_writtenCount; })) {
        return false;
    }
    lock.unlock();
    m_thread.join();
    return true;
}

void AsyncReport::Close() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_queued.notify_one();
    // joinable() makes a second Close return at once. This covers the destructor's Close after an
    // explicit Close, or after a CloseUnlessStalled that joined.
    if (m_thread.joinable()) m_thread.join();
}

void AsyncReport::Post(std::string device, std::function<void(Report&)> call) {
    std::lock_guard lock(m_mutex);
    if (m_closing) return;
    m_queue.push_back({std::move(device), false, 0, 0, std::move(call)});
    ++m_postedCount;
    m_queued.notify_one();
}

void AsyncReport::WriteAll() {
    for (;;) {
        Pending next;
        {
            std::unique_lock lock(m_mutex);
            const auto ready = [&] { return !m_queue.empty() || m_closing; };
            // A zero interval waits with no timeout, so Tick is never called.
            if (m_tickInterval.count() == 0) {
                m_queued.wait(lock, ready);
            } else if (!m_queued.wait_for(lock, m_tickInterval, ready)) {
                // Idle: the writer may owe a picture it put off.
                lock.unlock();
                m_writer->Tick();
                continue;
            }
            // When closing, any entries left are still written first. Only an empty queue ends the
            // thread, and it sets m_ended for CloseUnlessStalled.
            if (m_queue.empty()) {  // closing, and all is written
                m_ended = true;
                m_written.notify_all();
                return;
            }
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Unlocked: this is where a slow reader makes the writer wait.
        if (next.progress) {
            m_writer->Progress(next.device, next.done, next.total);
        } else {
            next.call(*m_writer);
        }
        {
            std::lock_guard lock(m_mutex);
            // Counted after the write returns, so Flush waits for the write itself and not only
            // for the entry to leave the queue.
            ++m_writtenCount;
        }
        m_written.notify_all();
    }
}

}  // namespace qv::cli
