#include "cli/async_report.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_options.h"
#include "cli/output_choice.h"

namespace qv::cli {
namespace {

using namespace std::chrono_literals;

// A bound on a hung call, not a timing.
constexpr auto kHangGuard = 30s;

// Runs `work` on a thread of its own and tells whether it ended within the
// hang guard. One that did not is a failure said at once; `unstick` is then
// run to let it end, since the thread is joined either way.
bool EndsInTime(
    std::function<void()> work, const std::function<void()>& unstick = [] {}) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread runner([work = std::move(work), ended] {
        work();
        *ended = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!*ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const bool inTime = *ended;
    if (!inTime) {
        ADD_FAILURE() << "still running after " << kHangGuard.count() << " s";
        unstick();
    }
    runner.join();
    return inTime;
}

// The writer's end, behind a report, of a call that blocks until the test
// lets it through: a reader that takes its time, in the test's hands.
class GatedReport final : public Report {
public:
    void Open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

    void Expect(const std::vector<std::string>&) override { Tell("expect"); }
    void UnitFound(const std::string& device, std::uint16_t) override { Tell("unit " + device); }
    void Progress(const std::string& device, int done, int) override {
        Tell(device + " " + std::to_string(done));
    }
    void Result(const UnitOutcome& o) override { Tell("result " + o.device); }
    void Finish() override { Tell("finish"); }
    void List(const std::vector<ListedUnit>&) override { Tell("list"); }
    void Notice(const std::string& text, int) override { Tell("notice " + text); }
    void Warning(const std::string& text) override { Tell("warning " + text); }

private:
    void Tell(const std::string& what) {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [&] { return m_open; });
        m_seen.push_back(what);
    }

    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
    std::vector<std::string> m_seen;
};

TEST(AsyncReport, FlushWaitsForWhatWasToldBeforeIt) {
    auto gated = std::make_unique<GatedReport>();
    GatedReport& writer = *gated;
    AsyncReport report(std::move(gated));
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        writer.Open();
    });
    report.UnitFound("sim0", 0x0110);
    report.Progress("sim0", 92, 92);
    report.Result({"sim0", kExitUpdated, "ok", std::nullopt, std::nullopt});
    report.Flush();
    EXPECT_EQ(writer.Seen(), (std::vector<std::string>{"unit sim0", "sim0 92", "result sim0"}));
    opener.join();
}

TEST(AsyncReport, ProgressWaitingForTheWriterIsMergedAndNothingElseIs) {
    auto gated = std::make_unique<GatedReport>();
    GatedReport& writer = *gated;
    AsyncReport report(std::move(gated));
    const bool inTime = EndsInTime(
        [&] {
            report.UnitFound("a", 0x0110);
            report.UnitFound("b", 0x0110);
            for (int done = 0; done <= 10; ++done) {
                report.Progress("a", done, 10);
                if (done <= 4) report.Progress("b", done, 10);
                if (done == 4) report.Result({"b", kExitFailed, "lost", {}, {}});
                if (done == 6) report.Warning("w");
            }
            // A unit's progress told after its result (a second update on
            // the same node) stays behind that result.
            report.Progress("b", 1, 10);
            report.Result({"a", kExitUpdated, "ok", {}, {}});
        },
        [&] { writer.Open(); });
    ASSERT_TRUE(inTime) << "a call waited for the writer";
    writer.Open();
    report.Close();
    // The first unit event may have been taken by the writer before it
    // blocked; everything after it waited in the queue.
    EXPECT_EQ(writer.Seen(),
              (std::vector<std::string>{"unit a", "unit b", "a 10", "b 4", "result b", "warning w",
                                        "b 1", "result a"}));
}

#ifndef _WIN32
// A pipe the test reads only when it chooses to, made as small as the system
// allows, with a JSON report writing into it.
class StalledPipe {
public:
    StalledPipe() {
        // As the program has it: a write to a reader gone fails, it does not
        // end the program.
        m_previousSigpipe = std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) return;
        m_read = fds[0];
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        Fill(fds[1]);
        m_write = fdopen(fds[1], "w");
        m_noProgress = std::tmpfile();
    }
    ~StalledPipe() {
        CloseWriteEnd();
        CloseReadEnd();
        if (m_noProgress) std::fclose(m_noProgress);
        std::signal(SIGPIPE, m_previousSigpipe);
    }
    bool Ready() const { return m_read >= 0 && m_write != nullptr; }
    std::unique_ptr<Report> Json() { return MakeReport({.json = true}, m_write, m_noProgress); }
    void CloseReadEnd() {
        if (m_read >= 0) close(m_read);
        m_read = -1;
    }
    void CloseWriteEnd() {
        if (m_write) std::fclose(m_write);
        m_write = nullptr;
    }
    // Reads until the write end is closed.
    std::string ReadAll() {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(m_read, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        return text;
    }

    // What Fill() put in before the report wrote anything.
    static bool IsFiller(const std::string& line) { return line == kFiller; }

private:
    static constexpr char kFiller[] = "{\"event\":\"filler\"}";

    // Full from the start: the writer's first write waits for the reader.
    static void Fill(int fd) {
        const std::string line = std::string(kFiller) + "\n";
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        while (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        }
        fcntl(fd, F_SETFL, flags);
    }

    int m_read = -1;
    std::FILE* m_write = nullptr;
    std::FILE* m_noProgress = nullptr;
    void (*m_previousSigpipe)(int) = SIG_DFL;
};

// Three units' events told one after another, as their threads would.
void TellThreeUpdates(Report& report) {
    const std::vector<std::string> units = {"/dev/hidraw2", "/dev/hidraw3", "/dev/hidraw4"};
    report.Expect(units);
    for (const std::string& u : units) report.UnitFound(u, 0x0110);
    for (int done = 0; done <= 92; ++done) {
        for (const std::string& u : units) {
            if (u == units[1] && done > 40) continue;  // it failed there
            report.Progress(u, done, 92);
        }
        if (done == 40) report.Result({units[1], kExitFailed, "Device Rom Update error!", {}, {}});
        if (done == 60) report.Warning("the computer may suspend during the update");
    }
    report.Result({units[0], kExitUpdated, "Update and Verify OK!", 0x003B3009, 0x0115});
    report.Result({units[2], kExitUpdated, "Update and Verify OK!", 0x003B3009, 0x0115});
    report.Finish();
}

TEST(AsyncReport, AReaderThatStallsHoldsUpNoCallAndLosesNoResult) {
    StalledPipe pipe;
    ASSERT_TRUE(pipe.Ready());
    AsyncReport report(pipe.Json());
    // Four times what the pipe holds, told while nothing is read.
    ASSERT_TRUE(EndsInTime([&] { TellThreeUpdates(report); }, [&] { pipe.CloseReadEnd(); }))
        << "a call waited for the reader";

    std::string text;
    std::thread reader([&] { text = pipe.ReadAll(); });
    report.Close();
    pipe.CloseWriteEnd();
    reader.join();

    std::vector<std::string> told;  // everything but progress, in order
    std::map<std::string, std::vector<int>> progress;
    std::map<std::string, bool> ended;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (StalledPipe::IsFiller(line)) continue;
        const nlohmann::json e = nlohmann::json::parse(line);  // throws on a torn line
        const std::string device = e.value("device", "");
        if (e["event"] == "progress") {
            EXPECT_FALSE(ended[device]) << "progress after the result: " << line;
            EXPECT_TRUE(progress[device].empty() || progress[device].back() < e["done"]) << line;
            progress[device].push_back(e["done"]);
            continue;
        }
        if (e["event"] == "result") ended[device] = true;
        told.push_back(e["event"].get<std::string>() + " " + device);
    }
    EXPECT_EQ(told,
              (std::vector<std::string>{"unit /dev/hidraw2", "unit /dev/hidraw3",
                                        "unit /dev/hidraw4", "result /dev/hidraw3", "warning ",
                                        "result /dev/hidraw2", "result /dev/hidraw4"}));
    // All of it waited behind the first line: of each unit's progress only
    // the newest is left.
    EXPECT_EQ(progress,
              (std::map<std::string, std::vector<int>>{
                  {"/dev/hidraw2", {92}}, {"/dev/hidraw3", {40}}, {"/dev/hidraw4", {92}}}));
}

TEST(AsyncReport, AReaderThatGoesEndsTheWriterAndFlush) {
    StalledPipe pipe;
    ASSERT_TRUE(pipe.Ready());
    // Only a reader gone can end these waits: the stall limit is out of reach.
    AsyncReport report(pipe.Json(), std::chrono::hours(1));
    TellThreeUpdates(report);  // the writer is stuck on the full pipe
    pipe.CloseReadEnd();
    EXPECT_TRUE(EndsInTime([&] { report.Flush(); })) << "Flush waited on a reader gone";
    report.Result({"/dev/hidraw5", kExitUpdated, "late", {}, {}});
    EXPECT_TRUE(EndsInTime([&] { report.Close(); })) << "the writer outlived its reader";
}

TEST(AsyncReport, FlushGivesUpOnAReaderThatTakesNothing) {
    StalledPipe pipe;
    ASSERT_TRUE(pipe.Ready());
    AsyncReport report(pipe.Json(), 100ms);
    TellThreeUpdates(report);
    EXPECT_TRUE(EndsInTime([&] { report.Flush(); }, [&] { pipe.CloseReadEnd(); }))
        << "Flush waited on a stalled reader for good";
    // The writer goes on: the rest comes once the reader is back.
    std::string text;
    std::thread reader([&] { text = pipe.ReadAll(); });
    report.Close();
    pipe.CloseWriteEnd();
    reader.join();
    ASSERT_GT(text.size(), 4096u);
    const nlohmann::json last =
        nlohmann::json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
    EXPECT_EQ(last["event"], "result");
    EXPECT_EQ(last["device"], "/dev/hidraw4");
}
#endif

}  // namespace
}  // namespace qv::cli
