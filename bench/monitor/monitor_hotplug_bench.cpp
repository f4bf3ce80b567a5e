// The program's window with udev's events, in real time through the whole
// stack: hidapi, a hidraw node served by the FUSE bridge with a simulated
// unit behind it, and udev's messages played inside the sandbox's own
// network namespace, received by libudev's real monitor. Measures plug (node
// served, then udev's add sent) to the unit shown in the window, pull (node
// withdrawn, then udev's remove sent) to the fields cleared, each at a random
// phase of the monitor's rhythm, and the CPU time the program's threads take
// while the unit is attached and idle. The monitor runs on the real clock
// with its full rhythm behind the events.
//
// Needs root (private namespaces, FUSE); runs offscreen unless a display is
// set. Prints figures; asserts nothing. Arguments: the number of plug/pull
// trials (default 25), the idle span in seconds (default 30), then any of
// "rhythm" (the same figures without the udev source, for comparison) and
// "one-cpu" (the program, the bridge and its relay all on the CPU the bench
// starts on: a blocking write then wakes no other CPU, which shows what the
// cross-CPU wakes of the write's round trip add to the idle figure).
#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/monitor/cpu_sampling_clock.h"
#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "device/udev_hotplug.h"
#include "tests/e2e/hidraw_rig.h"
#include "tests/e2e/sandbox.h"
#include "tests/e2e/udev_announcer.h"
#include "ui/device_monitor.h"
#include "ui/update_firmware_dlg.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kUnitNode = 2;
constexpr auto kShowWait = 5s;  // a bound on a hang, not a timing under test
constexpr auto kSettle = 500ms;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Runs the UI thread's events until `done` holds (looked at every
// millisecond) or `limit` has passed.
bool RunUntil(const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (done() || Clock::now() > until) loop.quit();
    });
    look.start(1);
    if (!done()) loop.exec();
    return done();
}

// Runs the UI thread's events for `span`, waking for nothing else.
void RunFor(Clock::duration span) {
    QEventLoop loop;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(span), &loop,
                       &QEventLoop::quit);
    loop.exec();
}

// When the Update button last changed its enabled state: the monitor's last
// call of the pass that shows a unit enables it, and clearing disables it.
class EnabledWatch final : public QObject {
public:
    explicit EnabledWatch(QPushButton* button) : m_button(button) {
        button->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_button && event->type() == QEvent::EnabledChange) {
            m_changedAt = Clock::now();
        }
        return false;
    }
    Clock::time_point ChangedAt() const { return m_changedAt; }

private:
    QPushButton* m_button;
    Clock::time_point m_changedAt{};
};

using qv::bench::CpuSamplingClock;

long long ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Time on the CPU of this process's threads, in ns, by thread name, from
// the scheduler's own accounting (finer than the tick counts of stat).
struct ThreadCpu {
    long long main = 0;     // the UI thread
    long long hotplug = 0;  // the udev source's thread
    long long all = 0;      // every thread of the process
};
ThreadCpu SampleThreads() {
    ThreadCpu cpu;
    const std::string self = std::to_string(getpid());
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return cpu;
    while (const dirent* e = readdir(tasks)) {
        const std::string tid = e->d_name;
        if (tid == "." || tid == "..") continue;
        long long ns = 0;
        std::ifstream("/proc/self/task/" + tid + "/schedstat") >> ns;
        std::string name;
        std::getline(std::ifstream("/proc/self/task/" + tid + "/comm"), name);
        cpu.all += ns;
        if (tid == self) cpu.main += ns;
        if (name == "qv-hotplug") cpu.hotplug += ns;
    }
    closedir(tasks);
    return cpu;
}

struct Stats {
    std::vector<double> ms;
    void Print(const char* what, double goalMs) {
        std::sort(ms.begin(), ms.end());
        const auto over = std::count_if(ms.begin(), ms.end(), [&](double v) { return v > goalMs; });
        std::printf(
            "%-44s n=%zu  min %6.1f  median %6.1f  max %6.1f ms  (goal <= %.0f ms; %ld over)\n",
            what, ms.size(), ms.front(), ms[ms.size() / 2], ms.back(), goalMs,
            static_cast<long>(over));
    }
};

int Fail(const char* what) {
    std::fprintf(stderr, "monitor_hotplug_bench: %s\n", what);
    return 1;
}

int Run(int trials, std::chrono::seconds idle, bool events, bool oneCpu) {
    qv::e2e::HidrawRig rig;
    if (!rig.Error().empty()) return Fail(rig.Error().c_str());
    qv::e2e::UdevAnnouncer udev;
    if (!udev.Error().empty()) return Fail(udev.Error().c_str());

    auto clock = std::make_shared<CpuSamplingClock>();
    std::shared_ptr<qv::HotplugSource> source = events ? qv::MakeUdevHotplug() : nullptr;
    // When the source took in the latest arrival of a unit: splits the plug
    // figure into udev's part and the monitor's and window's part.
    std::atomic<Clock::rep> arrivalTakenIn{0};
    qv::HotplugSubscription timing;
    if (source) {
        timing = source->Subscribe([&arrivalTakenIn](const qv::HotplugEvent& e) {
            if (qv::IsUnitArrival(e)) arrivalTakenIn.store(Clock::now().time_since_epoch().count());
        });
    }
    CUpdateFirmwareDlg dlg(std::make_shared<qv::DeviceLink>(std::make_shared<qv::HidapiBus>()),
                           clock, source);
    dlg.show();
    auto* update = dlg.findChild<QPushButton*>(QStringLiteral("IDC_UPDATE_BUTTON"));
    auto* device = dlg.findChild<QLineEdit*>(QStringLiteral("IDC_DEVICE_EDIT"));
    if (update == nullptr || device == nullptr) return Fail("the window has no Update button");
    EnabledWatch watch(update);
    const auto shown = [&] {
        return update->isEnabled() && device->text() == QLatin1String(qv::kIdentifiedUnitText);
    };
    const auto cleared = [&] { return !update->isEnabled() && device->text().isEmpty(); };

    // The desk of a typical user: two other devices come first.
    if (!rig.Add(0, 0x1234, 0x5678) || !rig.Add(1, 0x0079, 0x0006) || !udev.Add(0) ||
        !udev.Add(1)) {
        return Fail("cannot serve the other devices");
    }
    auto unit = std::make_shared<qv::sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetFrameTiming(true);  // a full-speed link's 1 ms frames
    RunFor(kSettle);

    std::mt19937 rng(2026);
    Stats plug, pull, toEvent, eventToShown;
    for (int i = 0; i < trials; ++i) {
        RunFor(std::chrono::milliseconds(rng() % 1000));  // any phase of the 1 s rhythm
        const auto plugged = Clock::now();
        const bool served = i == 0 ? rig.Add(kUnitNode, 0x0079, 0x1836, unit) : rig.Plug(kUnitNode);
        if (!served || !udev.Add(kUnitNode)) return Fail("cannot serve the unit");
        if (!RunUntil(shown, kShowWait)) return Fail("the window never showed the unit");
        plug.ms.push_back(Ms(watch.ChangedAt() - plugged));
        if (source) {
            const Clock::time_point takenIn{Clock::duration(arrivalTakenIn.load())};
            toEvent.ms.push_back(Ms(takenIn - plugged));
            eventToShown.ms.push_back(Ms(watch.ChangedAt() - takenIn));
        }

        RunFor(std::chrono::milliseconds(rng() % 200));  // any phase of the probes
        const auto pulled = Clock::now();
        if (!rig.Unplug(kUnitNode) || !udev.Remove(kUnitNode)) return Fail("cannot pull the unit");
        if (!RunUntil(cleared, kShowWait)) return Fail("the window never cleared the unit");
        pull.ms.push_back(Ms(watch.ChangedAt() - pulled));
    }
    std::printf("%s\n", events ? "with udev's events" : "without events: the rhythm alone");
    plug.Print("plug (served, add sent) -> unit shown", 100);
    pull.Print("pull (withdrawn, remove sent) -> cleared", 100);
    if (source) {
        toEvent.Print("  plug -> the add taken in by the source", 100);
        eventToShown.Print("  the add taken in -> unit shown", 100);
    }

    // Attached and idle: the monitor probes every 200 ms, nothing else runs.
    if (!rig.Plug(kUnitNode) || !udev.Add(kUnitNode)) return Fail("cannot serve the unit");
    if (!RunUntil(shown, kShowWait)) return Fail("the window never showed the unit");
    RunFor(kSettle);
    const ThreadCpu before = SampleThreads();
    const long long monitorBefore = clock->CpuNs();
    const auto start = Clock::now();
    RunFor(idle);
    const ThreadCpu after = SampleThreads();
    const long long monitorNs = clock->CpuNs() - monitorBefore;
    const double wallNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const auto percent = [&](long long ns) { return 100.0 * static_cast<double>(ns) / wallNs; };
    const long long uiNs = after.main - before.main;
    const long long hotplugNs = after.hotplug - before.hotplug;
    const long long programNs = uiNs + monitorNs + hotplugNs;
    std::printf("CPU attached and idle over %.0f s, %% of a core%s:\n", wallNs / 1e9,
                oneCpu ? " (everything on one CPU)" : "");
    std::printf(
        "  program %.4f %% (UI thread %.4f, monitor %.4f, udev source %.4f)  (goal < 0.1 %%)\n",
        percent(programNs), percent(uiNs), percent(monitorNs), percent(hotplugNs));
    std::printf("  the rest of the process (the bridge serving the node) %.4f %%\n",
                percent(after.all - before.all - uiNs - hotplugNs - monitorNs));
    dlg.close();
    timing.Cancel();

    // The floor under that figure: the rhythm's wait and the keep-alive write
    // alone, on a thread of their own with a link of their own, on the same
    // node. What the monitor takes beyond it is the monitor's own cost.
    RunFor(kSettle);
    double floorPercent = -1;
    long long waitNs = 0, writeNs = 0, cycles = 0;  // the floor's split, per cycle
    qv::StopThread bare([&](qv::StopToken stop) {
        qv::DeviceLink link(std::make_shared<qv::HidapiBus>());
        const qv::DeviceLink::Lock lock = link.Acquire();
        if (!lock || link.FindDevice() == 0) return;
        const auto real = qv::MakeRealClock();
        const long long cpuBefore = ThreadCpuNs();
        const auto began = Clock::now();
        while (Clock::now() - began < idle) {
            const long long beforeWait = ThreadCpuNs();
            real->WaitFor(qv::kProbeIntervalMs, stop);
            const long long afterWait = ThreadCpuNs();
            if (!link.SendCommand(qv::CMD_KEEP_ALIVE)) return;
            waitNs += afterWait - beforeWait;
            writeNs += ThreadCpuNs() - afterWait;
            ++cycles;
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
        floorPercent = 100.0 * static_cast<double>(ThreadCpuNs() - cpuBefore) / ns;
    });
    bare.join();
    if (floorPercent < 0) return Fail("the bare keep-alive loop lost the unit");
    std::printf("  floor: the 200 ms wait and keep-alive write alone, %.4f %%\n", floorPercent);
    std::printf("  per cycle: the wait %.1f us, the write %.1f us\n",
                static_cast<double>(waitNs) / 1e3 / static_cast<double>(cycles),
                static_cast<double>(writeNs) / 1e3 / static_cast<double>(cycles));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
    const std::chrono::seconds idle(argc > 2 ? std::max(1, std::atoi(argv[2])) : 30);
    bool events = true;
    bool oneCpu = false;
    for (int i = 3; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "rhythm") {
            events = false;
        } else if (word == "one-cpu") {
            // Before any thread or child exists: they all inherit it.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            if (sched_setaffinity(0, sizeof one, &one) != 0) return Fail("cannot pin to one CPU");
            oneCpu = true;
        } else {
            return Fail("arguments: [trials] [idle seconds] [rhythm] [one-cpu]");
        }
    }
    const qv::e2e::SandboxEntry entry = qv::e2e::EnterSandbox();
    if (entry.outcome == qv::e2e::SandboxEntry::Outcome::kFinished) {
        std::fflush(nullptr);
        _exit(entry.exitCode);
    }
    if (entry.outcome == qv::e2e::SandboxEntry::Outcome::kSkip) return Fail(entry.reason.c_str());
    if (!qv::e2e::UdevEventsSkipReason().empty()) {
        return Fail(qv::e2e::UdevEventsSkipReason().c_str());
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return Run(trials, idle, events, oneCpu);
}
