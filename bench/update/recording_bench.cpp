// What --record costs an update.
//
// BM_UpdateOnFramedLink/recorded:0|1: a whole update on the simulated 1 ms-
// frame link (the pace of a real full-speed unit, and that of --simulate),
// without and with every exchange recorded into a file. The figure to hold
// to is the recorded run's time against the plain one's: recording may add
// at most 1 %.
//
// BM_UpdateUnpaced/recorded:0|1: the same with no link latency at all, so
// that the difference is the recorder's own work per report (formatting
// the line, handing it to the writer thread, that thread writing it),
// undiluted by the link's waits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/update/quiet_view.h"
#include "device/device_link.h"
#include "device/recording.h"
#include "sim/sim_bus.h"
#include "update/firmware_release.h"
#include "update/update_procedure.h"

namespace qv {
namespace {

using bench::QuietView;

std::string BenchFile() {
    return (std::filesystem::temp_directory_path() / "qv-recording-bench.jsonl").string();
}

// One update, recorded or not; false when it did not go through.
bool OneUpdate(bool framed, bool recorded, std::size_t& reports) {
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
    unit->SetFrameTiming(framed);
    std::shared_ptr<HidBus> bus = sim::SimBus::WithUnit(unit);
    std::shared_ptr<RecordingBus> recorder;
    if (recorded) {
        std::string why;
        std::FILE* file = OpenRecordingFile(BenchFile(), why);
        if (file == nullptr) return false;
        recorder = std::make_shared<RecordingBus>(
            bus, RecordingSource{"bench", "V1.15", true, kImageSha256, SystemDescription()},
            BenchFile(), UnitFiles::kFirstInFile, file);
        bus = recorder;
    }
    QuietView view;
    {
        DeviceLink link(bus);
        auto lock = link.Acquire();
        if (!link.FindDevice() || !link.IdentifyDevice()) return false;
        UpdateProcedure(link, view).RunUpdate(FirmwareImage.data());
    }
    // The file is complete once the update has ended: its closing belongs
    // to the recorded run's time.
    if (recorder) recorder->Close();
    reports = unit->WriteCount() + unit->ReadCount();
    return view.caption == "OK";
}

void Run(benchmark::State& state, bool framed) {
    const bool recorded = state.range(0) != 0;
    std::size_t reports = 0;
    for (auto _ : state) {
        if (!OneUpdate(framed, recorded, reports)) return state.SkipWithError("update failed");
    }
    state.counters["reports"] = static_cast<double>(reports);
    state.counters["time/report"] = benchmark::Counter(
        static_cast<double>(reports),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    std::filesystem::remove(BenchFile());
}

void BM_UpdateOnFramedLink(benchmark::State& state) {
    Run(state, true);
}
// Alternating, so that whatever else the machine does falls on both alike.
BENCHMARK(BM_UpdateOnFramedLink)
    ->ArgName("recorded")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

void BM_UpdateUnpaced(benchmark::State& state) {
    Run(state, false);
}
BENCHMARK(BM_UpdateUnpaced)->ArgName("recorded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
