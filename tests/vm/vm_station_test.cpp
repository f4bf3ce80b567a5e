// The station on the kernel's own USB stack, with udevd's events: each
// plugging updated once, and a unit that leaves the bus after its result
// and comes back (a restart into its new firmware) never written again.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_program.h"
#include "tests/e2e/results_log.h"
#include "tests/e2e/update_sequence.h"
#include "tests/vm/vm_fixture.h"

namespace qv::vm {
namespace {

using namespace std::chrono_literals;
using e2e::Program;
using e2e::WrittenKinds;

constexpr std::size_t kErasesPerUpdate = kMainPageCount + kTrailerPageCount;

class StationVmTest : public VmTest {
protected:
    void SetUp() override {
        ASSERT_EQ(access("/run/udev/control", F_OK), 0) << "systemd-udevd is not running";
        char dir[] = "/tmp/qv-station-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        logPath = folder + "/results.jsonl";
    }
    void TearDown() override {
        unlink(logPath.c_str());
        rmdir(folder.c_str());
    }

    std::vector<nlohmann::json> LogLines() const { return e2e::ReadResultsLog(logPath); }
    bool AwaitLogLines(std::size_t count) const { return e2e::AwaitResultsLog(logPath, count); }

    // Until the unit has taken no report for `quiet`: the station has done
    // what it does with it.
    static void AwaitQuiet(const sim::SimulatedUnit& unit, std::chrono::milliseconds quiet) {
        const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
        std::size_t seen = unit.WriteCount();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - since < quiet &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            if (unit.WriteCount() != seen) {
                seen = unit.WriteCount();
                since = std::chrono::steady_clock::now();
            }
        }
    }

    std::string folder, logPath;
};

std::size_t Erases(const sim::SimulatedUnit& unit) {
    const std::string kinds = WrittenKinds(unit);
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), 'E'));
}

TEST_F(StationVmTest, EachPluggingIsUpdatedOnceAtItsKernelPort) {
    auto first = Unit(), second = Unit(), third = Unit();
    Program station({"station", "--json", "--log", logPath});
    UsbGadget* a = Plug(0, "QV-VM-0001", first);
    ASSERT_TRUE(a);
    ASSERT_TRUE(AwaitLogLines(1));
    UsbGadget* b = Plug(1, "QV-VM-0002", second);
    ASSERT_TRUE(b);
    ASSERT_TRUE(AwaitLogLines(2));
    // Another unit where the first was: a plugging of its own.
    ASSERT_TRUE(a->Pull());
    gadgets[0].reset();
    ASSERT_TRUE(Plug(0, "QV-VM-0003", third));
    ASSERT_TRUE(AwaitLogLines(3));
    // Left plugged and walked past: never again.
    AwaitQuiet(*second, 2000ms);
    station.Signal(SIGTERM);
    EXPECT_EQ(station.ExitCode(), 0) << station.Err();

    const std::vector<nlohmann::json> log = LogLines();
    ASSERT_EQ(log.size(), 3u);
    const char* serials[] = {"QV-VM-0001", "QV-VM-0002", "QV-VM-0003"};
    const char* ports[] = {"1-1", "2-1", "1-1"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i]["serial"], serials[i]) << log[i];
        EXPECT_EQ(log[i]["port"], ports[i]) << log[i];
        EXPECT_EQ(log[i]["result"], "updated") << log[i];
    }
    for (const auto& unit : {first, second, third}) {
        EXPECT_EQ(Erases(*unit), kErasesPerUpdate) << WrittenKinds(*unit);
        EXPECT_TRUE(HoldsTheRelease(*unit));
    }
}

// The unit leaves the bus 300 ms after its result and comes back at the same
// port with the same serial, running the release, as a unit restarting into
// its new firmware does: the same plugging, confirmed by reads alone.
TEST_F(StationVmTest, AUnitThatRestartsAfterItsResultIsConfirmedAndNotWrittenAgain) {
    auto unit = Unit();
    Program station({"station", "--json", "--log", logPath});
    UsbGadget* g = Plug(0, "QV-VM-0001", unit);
    ASSERT_TRUE(g);
    ASSERT_TRUE(AwaitLogLines(1));
    ASSERT_TRUE(g->Pull());
    std::this_thread::sleep_for(300ms);
    const std::size_t before = unit->WriteCount();
    ASSERT_TRUE(g->Plug());
    ASSERT_TRUE(AwaitLogLines(2));
    station.Signal(SIGTERM);
    EXPECT_EQ(station.ExitCode(), 0) << station.Err();

    const std::vector<nlohmann::json> log = LogLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["result"], "updated") << log[0];
    EXPECT_EQ(log[1]["result"], "confirmed") << log[1];
    for (const nlohmann::json& line : log) {
        EXPECT_EQ(line["serial"], "QV-VM-0001") << line;
        EXPECT_EQ(line["port"], "1-1") << line;
    }
    const std::string after = WrittenKinds(*unit).substr(before);
    EXPECT_EQ(after.find_first_of("ECW"), std::string::npos)
        << "written after its restart: " << after;
    EXPECT_EQ(Erases(*unit), kErasesPerUpdate);
    EXPECT_TRUE(HoldsTheRelease(*unit));
}

}  // namespace
}  // namespace qv::vm
