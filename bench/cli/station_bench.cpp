// The station through the real hidraw stack: quorvel-update-cli station
// --json left running in the end-to-end sandbox, units served as hidraw
// nodes at a full-speed link's pace (one report per 1 ms frame each way),
// each plugging announced by udev's add message as udevd sends it once its
// rules have run. Measures, in real time:
//   plug:  a unit's add message -> its first erase request on the unit,
//          and -> its result on the station's stdout (one unit alone);
//   burst: 8 units plugged within 100 ms -> the last result;
//   run:   units plugged and pulled one after another through one station,
//          with the station's memory, threads and descriptors at the start,
//          after the first ten and at the end.
// Prints figures; asserts nothing.
//
//   cli_station_bench [plug rounds (15)] [burst rounds (5)] [run units (100)]
//                     (root: it needs the end-to-end sandbox)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_report.h"
#include "sim/simulated_unit.h"
#include "tests/e2e/hidraw_rig.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/udev_announcer.h"
#include "update/release_guard.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;  // a bound on a hang, not a timing under test
constexpr int kBurstUnits = 8;
constexpr auto kBurstSpread = 100ms;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
    double min, median, max;
};
Figures Summary(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
void Print(const char* what, const std::vector<double>& v) {
    const Figures f = Summary(v);
    std::printf("  %-38s min %8.1f  median %8.1f  max %8.1f  (n=%zu)\n", what, f.min, f.median,
                f.max, v.size());
}

// The station as a process of its own; its JSON events stamped as they
// arrive.
class Station {
public:
    struct Event {
        Clock::time_point at;
        nlohmann::json body;
    };

    Station() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            execl(QV_CLI_PROGRAM, QV_CLI_PROGRAM, "station", "--json", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        m_reader = std::thread([this, fd = out[0]] { Read(fd); });
    }
    ~Station() {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_reader.join();
    }

    pid_t Pid() const { return m_pid; }

    // The first event of `kind` about `device` from event index `from` on.
    bool Await(const std::string& kind, const std::string& device, std::size_t from, Event& found) {
        const auto until = Clock::now() + kBound;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(m_mutex);
                for (std::size_t i = from; i < m_events.size(); ++i) {
                    const nlohmann::json& e = m_events[i].body;
                    if (e.value("event", "") == kind && e.value("device", "") == device) {
                        found = m_events[i];
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    // The last events, for a run that went wrong.
    void PrintLast(std::size_t count) {
        std::lock_guard lock(m_mutex);
        const std::size_t from = m_events.size() > count ? m_events.size() - count : 0;
        for (std::size_t i = from; i < m_events.size(); ++i) {
            if (m_events[i].body.value("event", "") == "progress") continue;
            std::fprintf(stderr, "  event %zu: %s\n", i, m_events[i].body.dump().c_str());
        }
    }

private:
    void Read(int fd) {
        std::string pending;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            const auto at = Clock::now();
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                nlohmann::json body = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
                pending.erase(0, end + 1);
                if (body.is_discarded()) continue;
                std::lock_guard lock(m_mutex);
                m_events.push_back({at, std::move(body)});
            }
        }
        close(fd);
    }

    pid_t m_pid = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// When the unit got its first erase request, polled every 100 µs.
bool AwaitFirstErase(const qv::sim::SimulatedUnit& unit, Clock::time_point& at) {
    const auto until = Clock::now() + kBound;
    std::size_t seen = 0;
    while (Clock::now() < until) {
        if (unit.WriteCount() > seen) {
            const std::vector<qv::sim::TraceEntry> trace = unit.Trace();
            for (const qv::sim::TraceEntry& e : trace) {
                if (e.kind == qv::sim::TraceEntry::Kind::kWrite && e.report[1] == 0xA5 &&
                    e.report[2] == qv::CMD_ERASE_PAGE) {
                    at = Clock::now();
                    return true;
                }
            }
            seen = trace.size();
        }
        std::this_thread::sleep_for(100us);
    }
    return false;
}

// The unit's pace. At a full-speed link's, each write takes until the end
// of its 1 ms frame, which its node's server sleeps out; each node has a
// server of its own, so that units side by side keep their own frames, as
// units on their own ports do. The other pace takes writes at once and
// answers 1 ms after each request.
enum class Pace { kFrames, kAnswerAfter1Ms };
const char* NameOf(Pace pace) {
    return pace == Pace::kFrames ? "1 ms frames" : "writes at once, answers after 1 ms";
}

std::shared_ptr<qv::sim::SimulatedUnit> PacedUnit(Pace pace = Pace::kFrames) {
    auto unit = std::make_shared<qv::sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    if (pace == Pace::kFrames) {
        unit->SetFrameTiming(true);
    } else {
        unit->SetAnswerTiming({std::chrono::milliseconds{1}, {}});
    }
    return unit;
}

struct Usage {
    long rssKb = 0;
    int threads = 0;
    int fds = 0;
};
Usage UsageOf(pid_t pid) {
    Usage u;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
    }
    if (DIR* fds = opendir((proc + "/fd").c_str())) {
        while (const dirent* e = readdir(fds)) u.fds += e->d_name[0] != '.';
        closedir(fds);
    }
    return u;
}
void PrintUsage(const char* when, const Usage& u) {
    std::printf("  %-22s RSS %6ld kB  threads %3d  fds %3d\n", when, u.rssKb, u.threads, u.fds);
}

bool Fail(const char* what) {
    std::fprintf(stderr, "station bench: %s\n", what);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int plugRounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int burstRounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int runUnits = argc > 3 ? std::atoi(argv[3]) : 100;
    setenv(qv::kAllowTestReleaseVariable, "1", 1);
    const qv::e2e::SandboxEntry entry = qv::e2e::EnterSandbox();
    if (entry.outcome == qv::e2e::SandboxEntry::Outcome::kFinished) _exit(entry.exitCode);
    if (entry.outcome == qv::e2e::SandboxEntry::Outcome::kSkip) {
        std::printf("skipped: %s\n", entry.reason.c_str());
        return 0;
    }
    qv::e2e::HidrawRig rig(qv::e2e::HidrawRig::Serving::kServerPerNode);
    qv::e2e::UdevAnnouncer udev;
    if (!rig.Error().empty() || !udev.Error().empty()) {
        std::fprintf(stderr, "%s%s\n", rig.Error().c_str(), udev.Error().c_str());
        return 1;
    }
    // For comparison: the same eight side by side through update --all,
    // plugged before it starts, so that neither the station nor a plugging
    // is timed, only the units' updates.
    std::vector<double> allAtOnce;
    for (int round = 0; round < burstRounds; ++round) {
        std::vector<int> nodes;
        for (int i = 0; i < kBurstUnits; ++i) {
            const int n = 100 + round * kBurstUnits + i;
            if (!rig.Add(n, 0x0079, 0x1836, PacedUnit(Pace::kFrames))) return 1;
            nodes.push_back(n);
        }
        const auto start = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            execl(QV_CLI_PROGRAM, QV_CLI_PROGRAM, "update", "--all", "--quiet",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        allAtOnce.push_back(Ms(Clock::now() - start));
        for (const int n : nodes) rig.Unplug(n);
    }

    Station station;
    std::this_thread::sleep_for(500ms);  // its first walk done, it waits
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phaseMs(0, 999);

    // One unit alone, each time at a random phase of the station's walk.
    int node = 2;
    const auto alone = [&](Pace pace, std::vector<double>& toErase,
                           std::vector<double>& toResult) {
        for (int round = 0; round < plugRounds; ++round, ++node) {
            std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs(random)));
            auto unit = PacedUnit(pace);
            if (!rig.Add(node, 0x0079, 0x1836, unit)) return Fail("cannot serve a node");
            const std::size_t from = station.Count();
            const auto plugged = Clock::now();
            if (!udev.Add(node)) return Fail("cannot announce a node");
            Clock::time_point erased;
            Station::Event result;
            if (!AwaitFirstErase(*unit, erased)) return Fail("no erase");
            if (!station.Await("result", qv::e2e::HidrawRig::DevPath(node), from, result)) {
                return Fail("no result");
            }
            toErase.push_back(Ms(erased - plugged));
            toResult.push_back(Ms(result.at - plugged));
            rig.Unplug(node);
            udev.Remove(node);
        }
        std::printf("one unit at a time (%s), %d pluggings:\n", NameOf(pace), plugRounds);
        Print("add event -> first erase (ms)", toErase);
        Print("add event -> result (ms)", toResult);
        return true;
    };
    std::vector<double> toErase, toResult, fastErase, fastResult;
    if (!alone(Pace::kFrames, toErase, toResult)) return 1;
    if (!alone(Pace::kAnswerAfter1Ms, fastErase, fastResult)) return 1;

    // Eight at once, within 100 ms.
    std::vector<double> fromFirst, fromLast;
    for (int round = 0; round < burstRounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs(random)));
        std::vector<int> nodes;
        std::vector<std::shared_ptr<qv::sim::SimulatedUnit>> units;
        const std::size_t from = station.Count();
        const auto first = Clock::now();
        Clock::time_point last;
        for (int i = 0; i < kBurstUnits; ++i, ++node) {
            if (i > 0) std::this_thread::sleep_until(first + kBurstSpread * i / (kBurstUnits - 1));
            units.push_back(PacedUnit(Pace::kFrames));
            if (!rig.Add(node, 0x0079, 0x1836, units.back())) return Fail("cannot serve"), 1;
            last = Clock::now();
            if (!udev.Add(node)) return Fail("cannot announce a node"), 1;
            nodes.push_back(node);
        }
        Clock::time_point lastResult = first;
        for (const int n : nodes) {
            Station::Event result;
            if (!station.Await("result", qv::e2e::HidrawRig::DevPath(n), from, result)) {
                return Fail("no result in a burst"), 1;
            }
            lastResult = std::max(lastResult, result.at);
        }
        fromFirst.push_back(Ms(lastResult - first));
        fromLast.push_back(Ms(lastResult - last));
        for (const int n : nodes) {
            rig.Unplug(n);
            udev.Remove(n);
        }
    }
    std::printf("%d units plugged within %lld ms (%s), %d bursts:\n", kBurstUnits,
                static_cast<long long>(kBurstSpread.count()), NameOf(Pace::kFrames),
                burstRounds);
    Print("first add event -> last result (ms)", fromFirst);
    Print("last add event -> last result (ms)", fromLast);
    Print("update --all of 8 plugged (whole program)", allAtOnce);
    std::printf("  goal: 1.1 x one unit's add event -> result median (%s) = %.1f ms\n",
                NameOf(Pace::kFrames), 1.1 * Summary(toResult).median);

    // Many, one after another, on the nodes a kernel would hand out again.
    std::this_thread::sleep_for(1500ms);  // the last burst's units have left
    const Usage atStart = UsageOf(station.Pid());
    Usage afterTen;
    std::vector<double> cycle;
    const int runNode = node;
    auto unit = PacedUnit();
    if (!rig.Add(runNode, 0x0079, 0x1836, unit)) return Fail("cannot serve"), 1;
    rig.Unplug(runNode);
    // A walk that caught the node in its moment on the bus is over.
    std::this_thread::sleep_for(2 * 1000ms);
    for (int i = 0; i < runUnits; ++i) {
        const std::size_t from = station.Count();
        const auto plugged = Clock::now();
        if (!rig.Plug(runNode) || !udev.Add(runNode)) return Fail("cannot plug again"), 1;
        Station::Event result, left;
        if (!station.Await("result", qv::e2e::HidrawRig::DevPath(runNode), from, result)) {
            return Fail("no result in the run"), 1;
        }
        // Only a left event after this unit's result is this unit's: one
        // from the node's earlier plugging may still come in before it.
        const std::size_t afterResult = station.Count();
        rig.Unplug(runNode);
        udev.Remove(runNode);
        if (!station.Await("left", qv::e2e::HidrawRig::DevPath(runNode), afterResult, left)) {
            station.PrintLast(400);
            return Fail("no left event in the run"), 1;
        }
        cycle.push_back(Ms(left.at - plugged));
        if (i == 9) afterTen = UsageOf(station.Pid());
    }
    std::this_thread::sleep_for(500ms);
    const Usage atEnd = UsageOf(station.Pid());
    std::printf("%d units plugged and pulled in sequence through one station:\n", runUnits);
    Print("add event -> left event (ms)", cycle);
    PrintUsage("before the first", atStart);
    PrintUsage("after ten", afterTen);
    PrintUsage("at the end", atEnd);
    return 0;
}
