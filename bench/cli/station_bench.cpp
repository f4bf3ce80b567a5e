// The station through the real hidraw stack: quorvel-update-cli station
// --json left running in the end-to-end sandbox, units served as hidraw
// nodes at a full-speed link's pace (one report per 1 ms frame each way),
// each plugging announced by udev's add message as udevd sends it once its
// rules have run. Measures, in real time:
//   plug:  a unit's add message -> the first report the unit takes, its
//          first erase request and its result on the station's stdout (one
//          unit alone);
//   burst: 8 units plugged within 100 ms -> the last result, from the first
//          add message and from the last, beside update --all of the same 8
//          already plugged and beside update --all of one (whole programs);
//   run:   units plugged one after another at one port, each a fresh unit
//          that is updated, restarts (leaves the bus and comes back with its
//          new firmware), is confirmed and is pulled; the station's memory,
//          threads and descriptors before the first, halfway and at the end.
// Prints figures beside their goals. It fails (exit 1) only when the
// station does not do its work: a unit never updated, a restarted unit
// written again, a result or a left event that never comes; a goal missed
// is a figure, not a failure.
//
//   cli_station_bench [plug rounds (15)] [burst rounds (5)] [run units (100)]
//                     (root: it needs the end-to-end sandbox)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
// How long a unit stays off the bus while it restarts after its update.
constexpr auto kRestartOffBus = 300ms;

// The goals the figures are held to.
constexpr double kGoalEraseMedianMs = 15;
constexpr double kGoalEraseMaxMs = 50;
constexpr double kGoalBurstRatio = 1.05;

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
    std::printf("  %-42s min %8.1f  median %8.1f  max %8.1f  (n=%zu)\n", what, f.min, f.median,
                f.max, v.size());
}
const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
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
            // Its messages go where the bench's own do.
            dup2(out[1], STDOUT_FILENO);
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

bool IsErase(const qv::sim::TraceEntry& e) {
    return e.kind == qv::sim::TraceEntry::Kind::kWrite && e.report[1] == 0xA5 &&
           e.report[2] == qv::CMD_ERASE_PAGE;
}

// When the unit took its first report and its first erase request, on the
// unit's own clock, which is the real one here: no polling delay is in the
// figures.
struct FirstRequests {
    Clock::time_point report, erase;
};
bool AwaitFirstErase(const qv::sim::SimulatedUnit& unit, FirstRequests& first) {
    const auto until = Clock::now() + kBound;
    while (Clock::now() < until) {
        const std::vector<qv::sim::TraceEntry> trace = unit.Trace();
        const auto erase = std::find_if(trace.begin(), trace.end(), IsErase);
        if (erase != trace.end()) {
            first = {trace.front().at, erase->at};
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Whether the unit was sent anything but reads since its trace was cleared.
bool OnlyRead(const qv::sim::SimulatedUnit& unit) {
    const std::vector<qv::sim::TraceEntry> trace = unit.Trace();
    return std::all_of(trace.begin(), trace.end(), [](const qv::sim::TraceEntry& e) {
        return e.kind != qv::sim::TraceEntry::Kind::kWrite || e.report[2] == qv::CMD_READ_INFO ||
               e.report[2] == qv::CMD_READ_CHECKSUM;
    });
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
    std::printf("  %-26s RSS %6ld kB  threads %3d  fds %3d\n", when, u.rssKb, u.threads, u.fds);
}

// For a run that went wrong: whether the node is still on the bus as the
// station sees it, and where each of the station's threads waits.
void PrintState(pid_t pid, int node) {
    const std::string name = "hidraw" + std::to_string(node);
    std::fprintf(stderr, "  /sys/class/hidraw/%s %s, /dev/%s %s\n", name.c_str(),
                 access(("/sys/class/hidraw/" + name).c_str(), F_OK) == 0 ? "present" : "absent",
                 name.c_str(), access(("/dev/" + name).c_str(), F_OK) == 0 ? "present" : "absent");
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid) {
        std::fprintf(stderr, "  the station has ended: %s %d\n",
                     ended.si_code == CLD_EXITED ? "exit code" : "signal", ended.si_status);
        return;
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + e->d_name;
        std::string comm, wchan;
        std::getline(std::ifstream(task + "/comm"), comm);
        std::getline(std::ifstream(task + "/wchan"), wchan);
        std::fprintf(stderr, "  thread %s (%s) waits in %s\n", e->d_name, comm.c_str(),
                     wchan.c_str());
    }
    closedir(dir);
}

bool Fail(const char* what) {
    std::fprintf(stderr, "station bench: %s\n", what);
    return false;
}

// update --all over what is plugged, as a whole program: from its start to
// its exit.
double TimeUpdateAll() {
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(QV_CLI_PROGRAM, QV_CLI_PROGRAM, "update", "--all", "--quiet",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = Ms(Clock::now() - start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Nodes with their units served but off the bus, to be plugged later: their
// servers are made before the station runs, so that a plugging costs only
// what a kernel's does.
struct Node {
    int number;
    std::shared_ptr<qv::sim::SimulatedUnit> unit;
};
bool Prepare(qv::e2e::HidrawRig& rig, int first, int count, Pace pace, std::vector<Node>& nodes) {
    for (int n = first; n < first + count; ++n) {
        Node node{n, PacedUnit(pace)};
        if (!rig.Add(n, 0x0079, 0x1836, node.unit) || !rig.Unplug(n)) return false;
        nodes.push_back(std::move(node));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int plugRounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int burstRounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int runUnits = argc > 3 ? std::atoi(argv[3]) : 100;
    if (plugRounds < 1 || burstRounds < 1 || runUnits < 2) {
        std::fprintf(stderr, "usage: %s [plug rounds] [burst rounds] [run units (2 or more)]\n",
                     argv[0]);
        return 2;
    }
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
    // For comparison: update --all of the same eight side by side, and of
    // one, plugged before it starts, so that neither the station nor a
    // plugging is timed, only the program and the units' updates.
    int number = 100;
    const auto timeAll = [&](int units, std::vector<double>& took) {
        for (int round = 0; round < burstRounds; ++round) {
            std::vector<int> plugged;
            for (int i = 0; i < units; ++i, ++number) {
                if (!rig.Add(number, 0x0079, 0x1836, PacedUnit())) return Fail("cannot serve");
                plugged.push_back(number);
            }
            const double ms = TimeUpdateAll();
            if (ms < 0) return Fail("update --all did not update every unit");
            took.push_back(ms);
            for (const int n : plugged) rig.Unplug(n);
        }
        return true;
    };
    std::vector<double> allOfEight, allOfOne;
    if (!timeAll(kBurstUnits, allOfEight) || !timeAll(1, allOfOne)) return 1;

    std::vector<Node> alone, aloneFast, burst;
    if (!Prepare(rig, 2, plugRounds, Pace::kFrames, alone) ||
        !Prepare(rig, 2 + plugRounds, plugRounds, Pace::kAnswerAfter1Ms, aloneFast) ||
        !Prepare(rig, 2 + 2 * plugRounds, burstRounds * kBurstUnits, Pace::kFrames, burst)) {
        std::fprintf(stderr, "cannot serve a node: %s\n", rig.Error().c_str());
        return 1;
    }
    const int runNode = 2 + 2 * plugRounds + burstRounds * kBurstUnits;

    Station station;
    std::this_thread::sleep_for(500ms);  // its first walk done, it waits
    std::mt19937 random(7);
    std::uniform_int_distribution<int> phaseMs(0, 999);

    // One unit alone, each time at a random phase of the station's walk.
    struct Alone {
        std::vector<double> toReport, toErase, toResult;
    };
    const auto plugAlone = [&](const std::vector<Node>& nodes, Alone& took) {
        for (const Node& node : nodes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs(random)));
            const std::size_t from = station.Count();
            if (!rig.Plug(node.number)) return Fail("cannot plug a node");
            const auto plugged = Clock::now();
            if (!udev.Add(node.number)) return Fail("cannot announce a node");
            FirstRequests first;
            Station::Event result;
            if (!AwaitFirstErase(*node.unit, first)) return Fail("no erase");
            const std::string device = qv::e2e::HidrawRig::DevPath(node.number);
            if (!station.Await("result", device, from, result)) return Fail("no result");
            took.toReport.push_back(Ms(first.report - plugged));
            took.toErase.push_back(Ms(first.erase - plugged));
            took.toResult.push_back(Ms(result.at - plugged));
            rig.Unplug(node.number);
            udev.Remove(node.number);
        }
        return true;
    };
    Alone framed, fast;
    if (!plugAlone(alone, framed) || !plugAlone(aloneFast, fast)) return 1;
    for (const auto& [pace, took] :
         {std::pair{Pace::kFrames, &framed}, {Pace::kAnswerAfter1Ms, &fast}}) {
        std::printf("one unit at a time (%s), %d pluggings:\n", NameOf(pace), plugRounds);
        Print("add event -> first report on the unit (ms)", took->toReport);
        Print("add event -> first erase (ms)", took->toErase);
        Print("add event -> result (ms)", took->toResult);
    }
    const Figures erase = Summary(framed.toErase);
    std::printf("  goal at 1 ms frames: first erase median <= %.0f ms (%s), max <= %.0f ms (%s)\n",
                kGoalEraseMedianMs, Verdict(erase.median <= kGoalEraseMedianMs), kGoalEraseMaxMs,
                Verdict(erase.max <= kGoalEraseMaxMs));

    // Eight at once, within 100 ms.
    std::vector<double> fromFirst, fromLast;
    for (int round = 0; round < burstRounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs(random)));
        const std::size_t from = station.Count();
        const auto begin = burst.begin() + round * kBurstUnits;
        Clock::time_point first, last;
        for (int i = 0; i < kBurstUnits; ++i) {
            if (i > 0) std::this_thread::sleep_until(first + kBurstSpread * i / (kBurstUnits - 1));
            if (!rig.Plug(begin[i].number)) return Fail("cannot plug a node"), 1;
            last = Clock::now();
            if (i == 0) first = last;
            if (!udev.Add(begin[i].number)) return Fail("cannot announce a node"), 1;
        }
        Clock::time_point lastResult = first;
        for (int i = 0; i < kBurstUnits; ++i) {
            Station::Event result;
            if (!station.Await("result", qv::e2e::HidrawRig::DevPath(begin[i].number), from,
                               result)) {
                return Fail("no result in a burst"), 1;
            }
            lastResult = std::max(lastResult, result.at);
        }
        fromFirst.push_back(Ms(lastResult - first));
        fromLast.push_back(Ms(lastResult - last));
        for (int i = 0; i < kBurstUnits; ++i) {
            rig.Unplug(begin[i].number);
            udev.Remove(begin[i].number);
        }
    }
    std::printf("%d units plugged within %lld ms (%s), %d bursts:\n", kBurstUnits,
                static_cast<long long>(kBurstSpread.count()), NameOf(Pace::kFrames), burstRounds);
    Print("first add event -> last result (ms)", fromFirst);
    Print("last add event -> last result (ms)", fromLast);
    Print("update --all of the 8 plugged (program, ms)", allOfEight);
    Print("update --all of 1 plugged (program, ms)", allOfOne);
    Print("one unit in the station: add -> result (ms)", framed.toResult);
    const double all = Summary(allOfEight).median;
    const double ratioFirst = Summary(fromFirst).median / all;
    const double ratioLast = Summary(fromLast).median / all;
    std::printf(
        "  burst / update --all of 8 (medians): from the first add %.3f (%s), "
        "from the last %.3f (%s); goal <= %.2f\n",
        ratioFirst, Verdict(ratioFirst <= kGoalBurstRatio), ratioLast,
        Verdict(ratioLast <= kGoalBurstRatio), kGoalBurstRatio);

    // Many, one after another at one port, on the node a kernel would hand
    // out again: each a fresh unit that restarts after its update.
    std::this_thread::sleep_for(1500ms);  // the last burst's units have left
    const Usage atStart = UsageOf(station.Pid());
    Usage halfway;
    std::vector<double> toUpdated, toConfirmed, toLeft;
    const std::string device = qv::e2e::HidrawRig::DevPath(runNode);
    const std::string port = qv::e2e::HidrawRig::DefaultPort(runNode);
    for (int i = 0; i < runUnits; ++i) {
        auto unit = PacedUnit();
        const std::size_t from = station.Count();
        if (!rig.Add(runNode, 0x0079, 0x1836, unit, port, "QV-RUN-" + std::to_string(i))) {
            return Fail("cannot serve"), 1;
        }
        const auto plugged = Clock::now();
        if (!udev.Add(runNode)) return Fail("cannot announce a node"), 1;
        Station::Event updated, confirmed, left;
        if (!station.Await("result", device, from, updated)) {
            return Fail("no result in the run"), 1;
        }
        if (!updated.body.value("ok", false) ||
            updated.body.value("version_before", "") != "V1.10") {
            station.PrintLast(20);
            return Fail("a fresh unit was not updated"), 1;
        }
        toUpdated.push_back(Ms(updated.at - plugged));
        // It restarts: off the bus, and back with its new firmware.
        const std::size_t afterUpdate = station.Count();
        rig.Unplug(runNode);
        udev.Remove(runNode);
        std::this_thread::sleep_for(kRestartOffBus);
        unit->ClearTrace();
        if (!rig.Plug(runNode)) return Fail("cannot plug again"), 1;
        const auto back = Clock::now();
        if (!udev.Add(runNode)) return Fail("cannot announce a node"), 1;
        if (!station.Await("result", device, afterUpdate, confirmed)) {
            return Fail("no result after a restart"), 1;
        }
        if (!confirmed.body.value("ok", false) || !OnlyRead(*unit)) {
            station.PrintLast(20);
            return Fail("a restarted unit was written again"), 1;
        }
        toConfirmed.push_back(Ms(confirmed.at - back));
        // Only a left event after the confirmation is this plugging's: the
        // one before the restart may still come in before it.
        const std::size_t afterConfirmed = station.Count();
        if (!rig.Unplug(runNode)) return Fail("cannot pull"), 1;
        const auto pulled = Clock::now();
        udev.Remove(runNode);
        if (!station.Await("left", device, afterConfirmed, left)) {
            station.PrintLast(40);
            PrintState(station.Pid(), runNode);
            return Fail("no left event in the run"), 1;
        }
        toLeft.push_back(Ms(left.at - pulled));
        if (i == runUnits / 2 - 1) halfway = UsageOf(station.Pid());
    }
    std::this_thread::sleep_for(500ms);
    const Usage atEnd = UsageOf(station.Pid());
    std::printf(
        "%d fresh units at one port through one station, each updated, restarted "
        "(%lld ms off the bus), confirmed and pulled:\n",
        runUnits, static_cast<long long>(kRestartOffBus.count()));
    Print("add event -> updated (ms)", toUpdated);
    Print("add event after the restart -> confirmed (ms)", toConfirmed);
    Print("pulled -> left event (ms)", toLeft);
    PrintUsage("before the first", atStart);
    PrintUsage("halfway", halfway);
    PrintUsage("at the end", atEnd);
    const bool grew = atEnd.threads > atStart.threads || atEnd.fds > atStart.fds;
    std::printf(
        "  goal: no growth of threads or descriptors (%s); RSS %+ld kB from the start, "
        "%+ld kB from halfway\n",
        Verdict(!grew), atEnd.rssKb - atStart.rssKb, atEnd.rssKb - halfway.rssKb);
    return 0;
}
