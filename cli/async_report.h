// The command line's output on a thread of its own, so that a terminal or a
// pipe that takes its time never holds up a thread that talks to a unit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/report.h"
#include "device/output_stall.h"

namespace qv::cli {

// Hands every call on to `writer` from one thread of its own, in the order the
// calls came. A call only queues what it is told under a short lock and
// returns. While the writer falls behind, a unit's progress waiting in the
// queue is brought up to date in place instead of queued again, so the queue
// stays short and a unit's progress never comes after its result; nothing
// else is ever merged or dropped. A stream whose reader has gone makes the
// writer's calls fail at once (the reports skip a stream once it has failed),
// so the rest runs through without being written.
class AsyncReport final : public Report {
public:
    explicit AsyncReport(std::unique_ptr<Report> writer,
                         std::chrono::milliseconds stallLimit = kOutputStallMs);
    // Close()s.
    ~AsyncReport() override;
    AsyncReport(const AsyncReport&) = delete;
    AsyncReport& operator=(const AsyncReport&) = delete;

    void Expect(const std::vector<std::string>& devices) override;
    void UnitFound(const std::string& device, std::uint16_t version) override;
    void Progress(const std::string& device, int done, int total) override;
    void Result(const UnitOutcome& outcome) override;
    void Finish() override;
    void List(const std::vector<ListedUnit>& units) override;
    void Notice(const std::string& text, int exitCode) override;
    void Warning(const std::string& text) override;
    void Info(const std::string& text) override;
    void Arrived(const std::string& device, const std::string& port,
                 const std::string& serial) override;
    void Left(const std::string& device) override;
    void Summary(const StationTally& tally, int exitCode) override;
    void Tallied(const StationTally& tally) override;
    // Returns once everything told before the call is written (or failed to
    // be, its reader gone), or once the writer has got nothing written for
    // the stall limit (WaitWhileWriting).
    void Flush() override;

    // Writes out everything told, however long its reader takes, and ends
    // the writer thread; later calls are dropped. Before the program leaves.
    void Close();
    // Close(), unless the reader takes nothing for the stall limit (counted
    // on from a Flush that already gave up on it, with nothing written
    // since): then false at once, with the writer left stuck in its write.
    // The program must then leave without waiting for it (std::_Exit), as
    // one that a held signal ends does.
    bool CloseUnlessStalled();

private:
    // One call waiting to be handed on. A progress call is kept as its
    // figures, so a newer one can take its place.
    struct Pending {
        std::string device;  // the unit it is about; empty for none
        bool progress = false;
        int done = 0, total = 0;
        std::function<void(Report&)> call;  // anything but progress
    };

    void Post(std::string device, std::function<void(Report&)> call);
    void WriteAll();

    const std::unique_ptr<Report> m_writer;  // used on m_thread only, until it is joined
    const std::chrono::milliseconds m_stallLimit;
    const std::chrono::milliseconds m_tickInterval;  // the writer's; zero: it wants none

    std::mutex m_mutex;
    std::condition_variable m_queued;   // something to write, or closing
    std::condition_variable m_written;  // m_writtenCount moved
    std::deque<Pending> m_queue;        // guarded by m_mutex
    std::uint64_t m_postedCount = 0;    // entries ever queued; guarded by m_mutex
    std::uint64_t m_writtenCount = 0;   // entries handed on; guarded by m_mutex
    bool m_closing = false;             // guarded by m_mutex
    bool m_ended = false;               // the writer has returned; guarded by m_mutex
    // m_writtenCount when a Flush last gave up on the reader; guarded by m_mutex
    std::optional<std::uint64_t> m_gaveUpAt;

    std::thread m_thread;
};

}  // namespace qv::cli
