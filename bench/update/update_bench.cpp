// The update procedure's own cost, against the simulated unit.
//
// BM_RunUpdate: a full update with no link latency and no pauses, so the
// figure is the procedure, the link and the simulated unit per report.
//
// BM_RunUpdateOnFramedLink: a full update on the simulated 1 ms-frame link
// with the real 10 ms trailer pauses. The least that link allows for the
// exchange is one frame per report written, one frame per answer read and
// the pauses; the ratio and the overhead say how much the procedure adds
// (a polling read or a stray sleep would show as whole frames).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "bench/update/quiet_view.h"
#include "sim/sim_bus.h"
#include "update/firmware_release.h"
#include "update/update_procedure.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

using bench::QuietView;

struct Setup {
    std::shared_ptr<sim::SimulatedUnit> unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0115);
    DeviceLink link{sim::SimBus::WithUnit(unit)};
    QuietView view;
};

void BM_RunUpdate(benchmark::State& state) {
    Setup s;
    auto lock = s.link.Acquire();
    if (!s.link.FindDevice() || !s.link.IdentifyDevice()) return state.SkipWithError("no unit");
    UpdateProcedure update(s.link, s.view, [](std::chrono::milliseconds) {});
    std::size_t reports = 0;
    for (auto _ : state) {
        update.RunUpdate(FirmwareImage.data());
        state.PauseTiming();
        if (s.view.caption != "OK") return state.SkipWithError("update failed");
        reports = s.unit->WriteCount() + s.unit->ReadCount();
        s.unit->ClearTrace();  // keeps the trace from growing without bound
        state.ResumeTiming();
    }
    const std::size_t perUpdate = reports / state.iterations();
    state.counters["reports/update"] = static_cast<double>(perUpdate);
    state.counters["time/report"] = benchmark::Counter(
        static_cast<double>(perUpdate),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunUpdate)->Unit(benchmark::kMicrosecond);

void BM_RunUpdateOnFramedLink(benchmark::State& state) {
    Setup s;
    s.unit->SetFrameTiming(true);
    auto lock = s.link.Acquire();
    if (!s.link.FindDevice() || !s.link.IdentifyDevice()) return state.SkipWithError("no unit");
    double measuredMs = 0, leastMs = 0, bestOverheadMs = 1e9;
    for (auto _ : state) {
        const std::size_t writes0 = s.unit->WriteCount(), reads0 = s.unit->ReadCount();
        const Clock::time_point start = Clock::now();
        UpdateProcedure(s.link, s.view).RunUpdate(FirmwareImage.data());
        const Clock::time_point end = Clock::now();
        if (s.view.caption != "OK") return state.SkipWithError("update failed");

        // The first write completes at the end of the frame it starts in;
        // every later report and every answer takes one whole frame.
        const auto frame = sim::SimulatedUnit::kFrame;
        const auto sinceEpoch =
            std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch());
        const auto firstFrame = (sinceEpoch / frame + 1) * frame - sinceEpoch;
        const auto reports = (s.unit->WriteCount() - writes0) + (s.unit->ReadCount() - reads0);
        const auto least = firstFrame + static_cast<long>(reports - 1) * frame +
                           static_cast<long>(kTrailerPageCount) * kTrailerPagePause;
        const double measured = std::chrono::duration<double, std::milli>(end - start).count();
        const double leastOne = std::chrono::duration<double, std::milli>(least).count();
        measuredMs += measured;
        leastMs += leastOne;
        bestOverheadMs = std::min(bestOverheadMs, measured - leastOne);
        s.unit->ClearTrace();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["least_ms"] = leastMs / n;
    state.counters["measured_ms"] = measuredMs / n;
    state.counters["ratio"] = measuredMs / leastMs;
    state.counters["overhead_us"] = (measuredMs - leastMs) * 1000 / n;
    // Another process holding the CPU past a frame boundary costs a whole
    // frame; the best run shows what is left without such interference.
    state.counters["best_overhead_us"] = bestOverheadMs * 1000;
}
BENCHMARK(BM_RunUpdateOnFramedLink)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qv
