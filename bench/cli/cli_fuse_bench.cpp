// The command line's update through the real hidraw stack (FUSE-served
// nodes in the test sandbox) against a bare hidapi client doing the same
// exchanges on the same unit, run by turns. Both are whole processes. The
// unit keeps one of two paces: a full-speed link's (one report per 1 ms
// frame each way), or one that takes writes at once and answers 1 ms after
// each request, where whatever the program adds per exchange weighs most.
//
//   cli_fuse_bench [rounds]     (root: it needs the end-to-end sandbox)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/simulated_unit.h"
#include "tests/e2e/hidraw_rig.h"
#include "tests/e2e/sandbox.h"
#include "update/release_guard.h"

namespace {

double RunMs(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed: status %d\n", args[0].c_str(), status);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Figures {
    double min, median, max;
};
Figures Summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    setenv(qv::kAllowTestReleaseVariable, "1", 1);
    const qv::e2e::SandboxEntry entry = qv::e2e::EnterSandbox();
    if (entry.outcome == qv::e2e::SandboxEntry::Outcome::kFinished) _exit(entry.exitCode);
    if (entry.outcome == qv::e2e::SandboxEntry::Outcome::kSkip) {
        std::printf("skipped: %s\n", entry.reason.c_str());
        return 0;
    }

    struct Pace {
        const char* name;
        bool frames;
        qv::sim::AnswerTiming timing;
    };
    const Pace paces[] = {
        {"1 ms frames", true, {}},
        {"answers after 1 ms, writes at once", false, {std::chrono::milliseconds{1}, {}}},
    };
    for (const Pace& pace : paces) {
        qv::e2e::HidrawRig rig;
        auto unit = std::make_shared<qv::sim::SimulatedUnit>(0x002C, 0x0110);
        unit->SetFrameTiming(pace.frames);
        unit->SetAnswerTiming(pace.timing);
        if (!rig.Add(2, 0x0079, 0x1836, unit)) {
            std::fprintf(stderr, "%s\n", rig.Error().c_str());
            return 1;
        }
        const std::vector<std::string> cli = {QV_CLI_PROGRAM, "update", "--quiet"};
        const std::vector<std::string> bare = {QV_BARE_CLIENT};
        RunMs(cli);  // warm caches and the page cache of both programs
        RunMs(bare);
        std::vector<double> cliMs, bareMs, ratios;
        for (int i = 0; i < rounds; ++i) {
            const double c = RunMs(cli);
            const double b = RunMs(bare);
            cliMs.push_back(c);
            bareMs.push_back(b);
            ratios.push_back(c / b);
        }
        const Figures c = Summary(cliMs), b = Summary(bareMs), r = Summary(ratios);
        std::printf("unit: %s; rounds %d (alternated)\n", pace.name, rounds);
        std::printf("  command line  ms: min %.1f  median %.1f  max %.1f\n", c.min, c.median, c.max);
        std::printf("  bare client   ms: min %.1f  median %.1f  max %.1f\n", b.min, b.median, b.max);
        std::printf("  ratio per round:  min %.4f  median %.4f  max %.4f\n", r.min, r.median, r.max);
        std::printf("  ratio of medians: %.4f\n", c.median / b.median);
    }
    return 0;
}
