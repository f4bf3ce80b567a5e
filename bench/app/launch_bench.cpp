// Launch to first painted window: from just before the program's process
// is spawned until its first picture has been flushed. Reported with the
// resident memory of the running window once it shows the unit.
//
// Under QT_QPA_PLATFORM=offscreen unless a display is set (run it under
// xvfb-run for an X server).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr std::chrono::milliseconds kSettle{500};

long long MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Launch {
    bool ok = false;
    double toPaintS = 0;
    double toMainS = 0;       // spawn until main() runs: loading the libraries
    double applicationS = 0;  // constructing QApplication (platform plugin, fonts)
    double dialogS = 0;       // constructing the window and its controls
    double showS = 0;         // showing it, up to its first flushed picture
    long rssKb = 0;
};

Launch LaunchOnce() {
    Launch result;
    int out[2];
    if (pipe(out) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char probe[] = QV_LAUNCH_PROBE;
    char* argv[] = {probe, nullptr};
    const long long spawned = MonotonicNs();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, probe, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    FILE* in = fdopen(out[0], "r");
    char line[128];
    long long painted = 0, mainAt = 0, applicationAt = 0, dialogAt = 0;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        std::sscanf(line, "main %lld", &mainAt);
        std::sscanf(line, "application %lld", &applicationAt);
        std::sscanf(line, "dialog %lld", &dialogAt);
        std::sscanf(line, "painted %lld", &painted);
        std::sscanf(line, "attached_rss_kb %ld", &result.rssKb);
    }
    std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    result.ok = painted != 0 && result.rssKb > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.toPaintS = double(painted - spawned) / 1e9;
    result.toMainS = double(mainAt - spawned) / 1e9;
    result.applicationS = double(applicationAt - mainAt) / 1e9;
    result.dialogS = double(dialogAt - applicationAt) / 1e9;
    result.showS = double(painted - dialogAt) / 1e9;
    return result;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The launch's total as the benchmark's time, and the median of each phase
// (and the total's minimum and median) as counters: on a shared machine a
// few slow launches would pull the means far off.
void BM_LaunchToFirstPaint(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    double rssMb = 0;
    std::vector<double> total, toMain, application, dialog, show;
    for (auto _ : state) {
        // An X server goes on tearing down the last client for a while after
        // it has left; a launch right behind it would wait on that work and
        // time the server's cleanup instead of the program's start.
        std::this_thread::sleep_for(kSettle);
        const Launch launch = LaunchOnce();
        if (!launch.ok) {
            state.SkipWithError("the probe did not report");
            break;
        }
        state.SetIterationTime(launch.toPaintS);
        rssMb = std::max(rssMb, launch.rssKb / 1024.0);
        total.push_back(launch.toPaintS * 1e3);
        toMain.push_back(launch.toMainS * 1e3);
        application.push_back(launch.applicationS * 1e3);
        dialog.push_back(launch.dialogS * 1e3);
        show.push_back(launch.showS * 1e3);
    }
    if (total.empty()) return;
    state.counters["rss_attached_MB"] = rssMb;
    state.counters["paint_min_ms"] = *std::min_element(total.begin(), total.end());
    state.counters["paint_median_ms"] = Median(total);
    state.counters["to_main_ms"] = Median(toMain);
    state.counters["qapplication_ms"] = Median(application);
    state.counters["dialog_ms"] = Median(dialog);
    state.counters["show_to_paint_ms"] = Median(show);
}
BENCHMARK(BM_LaunchToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
