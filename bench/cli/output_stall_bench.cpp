// `--simulate=8 update --all --json` with its output in a pipe of 4 KiB that
// is read only once every unit has its result, against the same with a
// reader that keeps up: how long until the last unit is done, and until the
// last line has been read. Simulated units at a full-speed link's pace; real
// time; the two runs alternate.
//
//   cli_output_stall_bench [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/async_report.h"
#include "cli/cli_options.h"
#include "cli/commands.h"
#include "cli/output_choice.h"
#include "cli/report.h"

namespace {

using Clock = std::chrono::steady_clock;

// Must match the --simulate=8 given below, because LastResultClock counts results up to it.
constexpr int kUnits = 8;
// With a reader that waits, the writer blocks once about this many bytes of lines are unread.
constexpr int kPipeBytes = 4096;

// Passes everything on, and notes when the last unit's result came.
class LastResultClock final : public qv::cli::Report {
public:
    explicit LastResultClock(qv::cli::Report& next) : m_next(next) {}

    void Expect(const std::vector<std::string>& d) override { m_next.Expect(d); }
    void UnitFound(const std::string& d, std::uint16_t v) override { m_next.UnitFound(d, v); }
    void Progress(const std::string& d, int done, int total) override {
        m_next.Progress(d, done, total);
    }
    // The result is passed on before it is counted. Only the count's reaching kUnits stamps the
    // time and wakes the waiters, so a later result could not stamp it again.
    void Result(const qv::cli::UnitOutcome& o) override {
        m_next.Result(o);
        std::lock_guard lock(m_mutex);
        if (++m_results == kUnits) {
            m_allDoneAt = Clock::now();
            m_allDone.notify_all();
        }
    }
    void Finish() override { m_next.Finish(); }
    void List(const std::vector<qv::cli::ListedUnit>& u) override { m_next.List(u); }
    void Notice(const std::string& t, int code) override { m_next.Notice(t, code); }
    void Warning(const std::string& t) override { m_next.Warning(t); }
    void Flush() override { m_next.Flush(); }

    // Called by both the reader thread and the main thread. Each caller gets the same stamp.
    Clock::time_point WaitForAll() {
        std::unique_lock lock(m_mutex);
        m_allDone.wait(lock, [&] { return m_results == kUnits; });
        return m_allDoneAt;
    }

private:
    qv::cli::Report& m_next;
    std::mutex m_mutex;
    std::condition_variable m_allDone;
    int m_results = 0;  // guarded by m_mutex
    Clock::time_point m_allDoneAt{};
};

struct Run {
    double unitsDoneMs = 0;  // the last unit's result
    double allReadMs = 0;    // the last line read
    double progressLines = 0;
};

// Steps one past each match, so overlapping occurrences count: "aa" in "aaa" counts 2.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Runs the same command line as the real program in process, with the chain RunUpdate,
// LastResultClock, AsyncReport, formatted report, and then the pipe. The result time is therefore
// taken when RunUpdate reports, not when the line is read.
Run UpdateInto(bool readAtTheEnd) {
    const char* args[] = {"quorvel-update-cli", "--simulate=8", "update", "--all", "--json"};
    qv::cli::Options options;
    std::ostringstream out, err;
    // A true return is taken as a refusal.
    if (qv::cli::ParseCommandLine(5, args, options, out, err)) {
        std::fprintf(stderr, "the command line was refused: %s\n", err.str().c_str());
        std::exit(1);
    }
    int fds[2];
    // Without the smaller pipe the stall being measured would not happen, so a failure to shrink
    // it ends the run.
    if (pipe(fds) != 0 || fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes) < 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::FILE* results = fdopen(fds[1], "w");

    qv::cli::AsyncReport output(qv::cli::MakeReport(
        qv::cli::StyleFor(options.json, options.quiet, stderr), results, stderr));
    LastResultClock report(output);
    std::string text;
    // In read-at-the-end mode the reader holds off until every result is in, so the 4 KiB pipe
    // fills and the writer waits. In either mode it reads until EOF.
    std::thread reader([&] {
        if (readAtTheEnd) report.WaitForAll();
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
    });

    const auto start = Clock::now();
    const int code = qv::cli::RunUpdate({qv::cli::MakeBus(options), report}, options);
    const auto unitsDone = report.WaitForAll();
    // Close comes before fclose, and the fclose closes the pipe's write end. That close is the
    // only thing that lets the reader's read return 0, so join must follow it.
    output.Close();
    std::fclose(results);
    reader.join();
    const auto allRead = Clock::now();
    close(fds[0]);

    // Success needs exit code 0 and exactly kUnits occurrences of "ok":true in everything read.
    const std::size_t ok = Count(text, "\"ok\":true");
    if (code != 0 || ok != kUnits) {
        std::fprintf(stderr, "the update failed (%d, %zu of %d units ok)\n", code, ok, kUnits);
        std::exit(1);
    }
    using Ms = std::chrono::duration<double, std::milli>;
    // The progress line count is returned as a double so it goes through the same Summary and
    // Print as the times.
    return {Ms(unitsDone - start).count(), Ms(allRead - start).count(),
            static_cast<double>(Count(text, "\"event\":\"progress\""))};
}

struct Figures {
    double min, median, max;
};
Figures Summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

void Print(const char* what, const std::vector<double>& v, const char* unit = "ms") {
    const Figures f = Summary(v);
    std::printf("  %-24s min %7.1f  median %7.1f  max %7.1f %s\n", what, f.min, f.median, f.max,
                unit);
}

}  // namespace

int main(int argc, char** argv) {
    // At least one round is run, so Summary never gets an empty vector.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> keptUpDone, keptUpRead, keptUpLines, atEndDone, atEndRead, atEndLines,
        ratio;
    // The two modes alternate within each round, so drift in the machine's load touches both
    // alike.
    for (int r = 0; r < rounds; ++r) {
        const Run keptUp = UpdateInto(false);
        const Run atEnd = UpdateInto(true);
        keptUpDone.push_back(keptUp.unitsDoneMs);
        keptUpRead.push_back(keptUp.allReadMs);
        keptUpLines.push_back(keptUp.progressLines);
        atEndDone.push_back(atEnd.unitsDoneMs);
        atEndRead.push_back(atEnd.allReadMs);
        atEndLines.push_back(atEnd.progressLines);
        // A value of 1.0 means the unread pipe did not hold back the units at all; 1.5 means they
        // finished half as late again.
        ratio.push_back(atEnd.unitsDoneMs / keptUp.unitsDoneMs);
    }
    std::printf("%d units, --json into a pipe of %d bytes, %d rounds\n", kUnits, kPipeBytes,
                rounds);
    std::printf("a reader that keeps up:\n");
    Print("every unit done", keptUpDone);
    Print("every line read", keptUpRead);
    Print("progress lines", keptUpLines, "");
    std::printf("a reader that reads only at the end:\n");
    Print("every unit done", atEndDone);
    Print("every line read", atEndRead);
    Print("progress lines", atEndLines, "");
    const Figures f = Summary(ratio);
    std::printf("units done, read at the end / kept up: min %.4f  median %.4f  max %.4f\n", f.min,
                f.median, f.max);
    return 0;
}
