// The command line's update on 1, 2, 4 and 8 simulated units at once, each
// with its own 1 ms-frame link, against one unit's; and one unit's against
// the least its link allows. Real time; the runs are alternated.
//
//   cli_all_units_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/report.h"
#include "device/device_link.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "update/firmware_release.h"
#include "update/update_procedure.h"

namespace {

using Clock = std::chrono::steady_clock;

// Prints nothing, so output formatting stays out of the timing. It only records a failure: a unit
// result with a nonzero exit code, or any notice at all, whatever its code.
class Silent final : public qv::cli::Report {
public:
    void Expect(const std::vector<std::string>&) override {}
    void UnitFound(const std::string&, std::uint16_t) override {}
    void Progress(const std::string&, int, int) override {}
    void Result(const qv::cli::UnitOutcome& o) override {
        if (o.exitCode != 0) failed = true;
    }
    void Finish() override {}
    void List(const std::vector<qv::cli::ListedUnit>&) override {}
    void Notice(const std::string&, int) override { failed = true; }
    void Warning(const std::string&) override {}
    bool failed = false;
};

// Builds a fresh bus of `units` simulated units named "sim0", "sim1" and so on, all on the same
// vendor and product ids and all at frame timing. It then times RunUpdate with --all over them.
// Any failure ends the whole program with exit 1, so a failed run never becomes a figure.
double UpdateAllMs(int units) {
    auto bus = std::make_shared<qv::sim::SimBus>();
    for (int i = 0; i < units; ++i) {
        auto unit = std::make_shared<qv::sim::SimulatedUnit>(0x002C, 0x0110);
        unit->SetFrameTiming(true);
        bus->Add("sim" + std::to_string(i), 0x0079, 0x1836, unit);
    }
    Silent report;
    qv::cli::Options options;
    options.command = qv::cli::Options::Command::kUpdate;
    options.all = true;
    // The clock starts after the bus and its units exist, so only the update is timed.
    const auto start = Clock::now();
    const int code = qv::cli::RunUpdate({bus, report}, options);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (code != 0 || report.failed) {
        std::fprintf(stderr, "the update of %d units failed (%d)\n", units, code);
        std::exit(1);
    }
    return ms;
}

// Takes the upper middle of the sorted copy: for 4 values, index 2.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int counts[] = {1, 2, 4, 8};
    std::map<int, std::vector<double>> ms;
    // Each round runs every count in turn, so a slowdown of the machine partway through touches
    // all counts alike rather than one count's block.
    for (int r = 0; r < rounds; ++r) {
        for (int n : counts) ms[n].push_back(UpdateAllMs(n));
    }
    // The least one unit's update allows: one frame per report, identification
    // included, and the trailer pauses.
    const int reports = 2 + 2 + 83 * 14 + 8 * 10 + 2;
    // Here reports is 2 + 2 + 1162 + 80 + 2 = 1248, which gives 1248 + 80 = 1328 ms.
    const double leastMs = reports * 1.0 + 8 * 10.0;
    const double one = Median(ms[1]);
    std::printf("rounds %d\n", rounds);
    std::printf("one unit: median %.1f ms, least the link allows %.1f ms, ratio %.4f\n", one,
                leastMs, one / leastMs);
    for (int n : counts) {
        const auto [lo, hi] = std::minmax_element(ms[n].begin(), ms[n].end());
        // A median ratio near 1 means n units side by side finish as fast as one does alone.
        std::printf("%d units: min %.1f  median %.1f  max %.1f ms, median / one unit's %.4f\n", n,
                    *lo, Median(ms[n]), *hi, Median(ms[n]) / one);
    }
    return 0;
}
