// The window's update against a bare client on the same unit, both through
// the whole real stack: hidapi, a hidraw node served by the FUSE bridge, and
// the simulated unit behind it. The bare client makes the update's
// exchanges straight through hidapi and nothing else; what the window takes
// beyond it is the window's own cost (painting, cursor, views). The two
// alternate in one run, so that a change in the machine's load falls on
// both alike.
//
// Needs root (private namespaces, FUSE) and, for the X server's cost, a
// display: run it under xvfb-run. Without one it runs offscreen.
#include <benchmark/benchmark.h>
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "device/hid_report.h"
#include "device/hidapi_bus.h"
#include "tests/e2e/hidraw_rig.h"
#include "tests/e2e/sandbox.h"
#include "ui/update_firmware_dlg.h"
#include "update/firmware_release.h"
#include "update/release_guard.h"
#include "update/update_procedure.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kUnitNode = 2;
constexpr std::uint16_t kUnitType = 0x002C;
constexpr milliseconds kAttachWait{10000};  // a bound on the monitor's probing

// The calling thread's processor time: what the window's own work costs,
// apart from the time it waits for the unit.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double MsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The update's requests, in the update's order, straight through hidapi.
// Returns the time they took, or nothing if any exchange failed.
std::optional<double> BareUpdateMs(const std::string& path) {
    hid_device* dev = hid_open_path(path.c_str());
    if (dev == nullptr) return std::nullopt;
    qv::HidReport out{};
    std::uint8_t in[qv::kPayloadSize];
    const int answerMs = static_cast<int>(qv::kAnswerTimeout.count());
    bool ok = true;
    auto send = [&] { ok = ok && hid_write(dev, out.data(), out.size()) >= 0; };
    auto answer = [&] {
        ok = ok && hid_read_timeout(dev, in, sizeof in, answerMs) == static_cast<int>(sizeof in);
    };
    auto sendChunks = [&](std::size_t page) {
        for (std::size_t c = 0; c < qv::kChunksPerPage; ++c) {
            qv::EncodeDataChunk(out, qv::FirmwareImage.data() + qv::ImageOffset(page, c));
            send();
        }
    };

    const Clock::time_point start = Clock::now();
    qv::EncodeCommand(out, qv::CMD_READ_INFO);
    send();
    answer();
    for (std::size_t page = 0; page < qv::kMainPageCount && ok; ++page) {
        qv::EncodeErasePage(out, qv::PageAddress(page), static_cast<std::uint8_t>(page));
        send();
        answer();
        sendChunks(page);
        qv::EncodeCommand(out, qv::CMD_WRITE_PAGE);
        send();
        answer();
        qv::EncodeReadChecksum(out, qv::PageAddress(page));
        send();
        answer();
        qv::HidReport reply{};
        std::copy(std::begin(in), std::end(in), reply.begin() + 1);
        ok = ok && qv::DecodeChecksum(reply) == qv::PageChecksumTable[page];
    }
    for (std::size_t t = 0; t < qv::kTrailerPageCount && ok; ++t) {
        qv::EncodeErasePage(out, qv::TrailerAddress(t), static_cast<std::uint8_t>(t));
        send();
        answer();
        sendChunks(t);
        std::this_thread::sleep_for(qv::kTrailerPagePause);
    }
    qv::EncodeCommand(out, qv::CMD_READ_INFO);
    send();
    answer();
    const Clock::time_point end = Clock::now();
    hid_close(dev);
    if (!ok) return std::nullopt;
    return MsSince(start, end);
}

// The program's window, timed from the update's first step to the moment
// its result box comes up; the box is closed at once.
class TimedDlg final : public CUpdateFirmwareDlg {
public:
    using CUpdateFirmwareDlg::CUpdateFirmwareDlg;

    void BeginWaitCursor() override {
        m_start = Clock::now();
        m_cpuStart = ThreadCpuMs();
        CUpdateFirmwareDlg::BeginWaitCursor();
    }
    void ShowMessage(const std::string& text, const std::string& caption) override {
        m_text = text;
        m_boxAsked = Clock::now();
        QTimer::singleShot(0, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                box->accept();
            }
        });
        CUpdateFirmwareDlg::ShowMessage(text, caption);
    }
    void BoxShown() {
        m_end = Clock::now();
        m_cpuMs = ThreadCpuMs() - m_cpuStart;
    }
    double CpuMs() const { return m_cpuMs; }
    // From the update's last call of the box to the box on screen.
    double BoxMs() const { return MsSince(m_boxAsked, m_end); }

    // Shows the window, waits for it to show the unit, presses Update.
    std::optional<double> UpdateMs() {
        show();
        auto* update = findChild<QPushButton*>(QStringLiteral("IDC_UPDATE_BUTTON"));
        const Clock::time_point deadline = Clock::now() + kAttachWait;
        while (!update->isEnabled() && Clock::now() < deadline) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        if (!update->isEnabled()) return std::nullopt;
        // The first picture of the attached window is out before the press.
        for (int i = 0; i < 5; ++i) QApplication::processEvents();
        m_text.clear();
        update->click();
        // Hidden again: its monitor stops, so that the bare client's run has
        // the unit to itself. Showing it again opens the unit afresh.
        reject();
        if (m_text.rfind("Update and Verify OK!", 0) != 0) return std::nullopt;
        return MsSince(m_start, m_end);
    }

private:
    Clock::time_point m_start{}, m_end{}, m_boxAsked{};
    double m_cpuStart = 0, m_cpuMs = 0;
    std::string m_text;
};

// The box's showing ends the window's time: the last step is painted by then.
class BoxWatch final : public QObject {
public:
    explicit BoxWatch(TimedDlg& dlg) : m_dlg(dlg) { qApp->installEventFilter(this); }
    ~BoxWatch() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched) != nullptr) {
            m_dlg.BoxShown();
        }
        return false;
    }

private:
    TimedDlg& m_dlg;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Arguments: the unit's pace (0: answers at once; 1: a full-speed link's
// 1 ms frames, one report each way a frame; 2: writes taken at once and
// each answer 1 ms after its request, where whatever the program adds per
// exchange weighs most), and whether the window paints its progress bar at most once a display frame
// (as built) or without that bound (its frame clock a frame further at every
// reading), repainting then whenever the fill grows by a chunk, as the bar
// does by itself; the difference is what the frame pacing saves.
void BM_WindowUpdateOverBareClient(benchmark::State& state) {
    if (!qv::e2e::SandboxSkipReason().empty()) {
        state.SkipWithError(qv::e2e::SandboxSkipReason().c_str());
        return;
    }
    qv::e2e::HidrawRig rig;
    if (!rig.Error().empty()) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    auto unit = std::make_shared<qv::sim::SimulatedUnit>(kUnitType, 0x0110);
    unit->SetVersionAfterUpdate(qv::kFileVersion);
    unit->SetFrameTiming(state.range(0) == 1);
    if (state.range(0) == 2) unit->SetAnswerTiming({std::chrono::milliseconds{1}, {}});
    if (!rig.Add(kUnitNode, 0x0079, 0x1836, unit)) {
        state.SkipWithError(rig.Error().c_str());
        return;
    }
    TimedDlg dlg(std::make_shared<qv::DeviceLink>(std::make_shared<qv::HidapiBus>()));
    if (state.range(1) != 0) {
        dlg.SetFrameClock([t = Clock::time_point{}]() mutable {
            return t += CUpdateFirmwareDlg::kProgressFrameMs;
        });
    }
    BoxWatch watch(dlg);
    const std::string path = qv::e2e::HidrawRig::DevPath(kUnitNode);

    std::vector<double> ratios, windowMs, bareMs, windowCpuMs, bareCpuMs, boxMs;
    bool windowFirst = true;
    for (auto _ : state) {
        std::optional<double> window, bare;
        double bareCpu = 0;
        const auto runBare = [&] {
            const double cpu = ThreadCpuMs();
            bare = BareUpdateMs(path);
            bareCpu = ThreadCpuMs() - cpu;
        };
        if (windowFirst) {
            window = dlg.UpdateMs();
            runBare();
        } else {
            runBare();
            window = dlg.UpdateMs();
        }
        windowFirst = !windowFirst;
        if (!window || !bare) {
            state.SkipWithError("an update did not go through");
            return;
        }
        state.SetIterationTime(*window / 1e3);
        windowMs.push_back(*window);
        bareMs.push_back(*bare);
        ratios.push_back(*window / *bare);
        windowCpuMs.push_back(dlg.CpuMs());
        bareCpuMs.push_back(bareCpu);
        boxMs.push_back(dlg.BoxMs());
        if (std::getenv("QV_BENCH_VERBOSE") != nullptr) {
            std::fprintf(stderr, "window %.1f ms (%.1f ms on its thread's processor), bare %.1f ms (%.1f)\n",
                         *window, dlg.CpuMs(), *bare, bareCpu);
        }
    }
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = Median(ratios);
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["window_median_ms"] = Median(windowMs);
    state.counters["bare_median_ms"] = Median(bareMs);
    // Processor time of the thread that ran each update.
    state.counters["window_cpu_ms"] = Median(windowCpuMs);
    state.counters["bare_cpu_ms"] = Median(bareCpuMs);
    state.counters["box_ms"] = Median(boxMs);
    state.counters["n"] = static_cast<double>(ratios.size());
}
BENCHMARK(BM_WindowUpdateOverBareClient)
    ->ArgNames({"pace", "unpaced"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The units behind these nodes are simulated: the test image may go on.
    setenv(qv::kAllowTestReleaseVariable, "1", 1);
    const qv::e2e::SandboxEntry entry = qv::e2e::EnterSandbox();
    if (entry.outcome == qv::e2e::SandboxEntry::Outcome::kFinished) {
        std::fflush(nullptr);
        _exit(entry.exitCode);
    }
    if (std::getenv("DISPLAY") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
