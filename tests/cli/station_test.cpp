// The station against simulated units: what it starts, tells and ends,
// whatever the bus or its own parts do.
#include "cli/station.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/unit_run.h"
#include "device/hid_report.h"
#include "device/stoppable_sleep.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/support/unit_verdict.h"

namespace qv::cli {
namespace {

using namespace std::chrono_literals;
using sim::SimBus;
using sim::SimulatedUnit;

// A bound on a hung station, not a timing.
constexpr auto kHangGuard = 30s;

// What a station told, in order.
class StationRecord final : public Report {
public:
    void Expect(const std::vector<std::string>&) override {}
    void UnitFound(const std::string&, std::uint16_t) override {}
    void Progress(const std::string&, int, int) override {}
    void Result(const UnitOutcome& outcome) override {
        std::lock_guard lock(m_mutex);
        m_results.push_back(outcome);
    }
    void Finish() override {}
    void List(const std::vector<ListedUnit>&) override {}
    void Notice(const std::string& text, int exitCode) override {
        std::lock_guard lock(m_mutex);
        m_notices.push_back(text + " (" + std::to_string(exitCode) + ")");
    }
    void Warning(const std::string&) override {}
    void Arrived(const std::string& device, const std::string& port,
                 const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_arrivals.push_back(device + " " + port);
    }

    std::vector<UnitOutcome> Results() {
        std::lock_guard lock(m_mutex);
        return m_results;
    }
    std::vector<std::string> Notices() {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }
    std::vector<std::string> Arrivals() {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }

private:
    std::mutex m_mutex;
    std::vector<UnitOutcome> m_results;
    std::vector<std::string> m_notices;
    std::vector<std::string> m_arrivals;
};

// The simulated bus, with the test's hand on what a walk lists.
class HandBus final : public HidBus {
public:
    explicit HandBus(std::shared_ptr<SimBus> bus) : m_bus(std::move(bus)) {}
    using HidBus::Open;
    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> listed = m_bus->Enumerate();
        const int walk = ++m_walks;
        if (m_onWalk) m_onWalk(walk, listed);
        return listed;
    }
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override {
        return m_bus->Open(path, why);
    }
    bool IsSimulated() const override { return true; }

    // Called on every walk with its number (from 1) and what it lists,
    // which it may change or throw from. Set before the station starts.
    std::function<void(int, std::vector<HidInterfaceInfo>&)> m_onWalk;
    int Walks() const { return m_walks.load(); }

private:
    std::shared_ptr<SimBus> m_bus;
    std::atomic<int> m_walks{0};
};

std::shared_ptr<SimulatedUnit> OlderUnit() {
    auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    return unit;
}

// A station on `bus`, walked every few milliseconds, until `until` holds
// (asked after each walk's wait) or the hang guard runs out.
struct StationRun {
    explicit StationRun(std::shared_ptr<HidBus> onBus) : bus(std::move(onBus)) {}
    std::shared_ptr<HidBus> bus;
    StationRecord record;
    Options options;
    std::function<bool()> until = [] { return false; };

    int Run() {
        options.command = Options::Command::kStation;
        std::stop_source stop;
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        Environment env{bus, record};
        env.stop = stop.get_token();
        env.waitForBus = [&](std::chrono::milliseconds, std::stop_token token) {
            SleepFor(2ms, token);
            if (until() || std::chrono::steady_clock::now() > deadline) stop.request_stop();
        };
        return RunStation(env, options);
    }
};

TEST(Station, AFaultOfItsOwnFinishesAndTellsTheUnitBeingWrittenAndEndsTheStation) {
    auto sim = std::make_shared<SimBus>();
    auto unit = OlderUnit();
    // Slow enough that the fault comes while it is being written.
    unit->SetFrameTiming(true);
    sim->Add("/dev/hidraw2", 0x0079, 0x1836, unit, "1-1.2", "QV2");
    auto bus = std::make_shared<HandBus>(sim);
    bus->m_onWalk = [&](int, std::vector<HidInterfaceInfo>&) {
        if (unit->WriteCount() > 10) throw std::runtime_error("the walk broke");
    };
    StationRun run(bus);
    int code = -1;
    ASSERT_NO_THROW(code = run.Run());
    EXPECT_EQ(code, kExitFailed);
    EXPECT_TRUE(test::UpdatedCleanly(*unit));
    const std::vector<UnitOutcome> results = run.record.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].exitCode, kExitUpdated) << results[0].message;
    EXPECT_EQ(run.record.Notices(),
              std::vector<std::string>{"Internal error (the walk broke); the station has stopped (4)"});
}

std::size_t Erases(const SimulatedUnit& unit) {
    std::size_t n = 0;
    for (const sim::TraceEntry& e : unit.Trace()) {
        n += e.kind == sim::TraceEntry::Kind::kWrite && e.report[2] == CMD_ERASE_PAGE;
    }
    return n;
}

// What one update erases, counted on a unit of its own.
std::size_t ErasesOfOneUpdate() {
    auto unit = OlderUnit();
    StationRecord record;
    Options options;
    options.command = Options::Command::kUpdate;
    RunUpdate({SimBus::WithUnit(unit), record}, options);
    return Erases(*unit);
}

TEST(Station, AnInterfaceWhoseIdentityCannotBeReadIsNoPlugging) {
    auto sim = std::make_shared<SimBus>();
    auto unit = OlderUnit();
    sim->Add("/dev/hidraw2", 0x0079, 0x1836, unit, "1-1.2", "QV2");
    auto bus = std::make_shared<HandBus>(sim);
    // The first walks list the node while its identity is gone (pulled
    // between the listing and the look at it, or not yet there).
    bus->m_onWalk = [](int walk, std::vector<HidInterfaceInfo>& listed) {
        if (walk > 3) return;
        for (HidInterfaceInfo& info : listed) info.instance = info.port = info.serial = {};
    };
    StationRun run(bus);
    run.until = [&] { return run.record.Results().size() == 1 && bus->Walks() > 10; };
    EXPECT_EQ(run.Run(), kExitUpdated);
    EXPECT_EQ(run.record.Arrivals(), std::vector<std::string>{"/dev/hidraw2 1-1.2"});
    ASSERT_EQ(run.record.Results().size(), 1u);
    EXPECT_EQ(run.record.Results()[0].exitCode, kExitUpdated);
    EXPECT_TRUE(test::UpdatedCleanly(*unit));
    EXPECT_EQ(Erases(*unit), ErasesOfOneUpdate());
}

TEST(Station, WalksThatMissAUnitNowAndThenNeverEndItsPlugging) {
    auto sim = std::make_shared<SimBus>();
    auto unit = OlderUnit();
    sim->Add("/dev/hidraw2", 0x0079, 0x1836, unit, "1-1.2", "QV2");
    auto bus = std::make_shared<HandBus>(sim);
    std::atomic<bool> told{false};
    // Once it is done, every other walk does not list it.
    bus->m_onWalk = [&](int walk, std::vector<HidInterfaceInfo>& listed) {
        if (told && walk % 2 == 0) listed.clear();
    };
    StationRun run(bus);
    int walksAfter = 0;
    run.until = [&] {
        told = !run.record.Results().empty();
        return told && ++walksAfter > 20;
    };
    EXPECT_EQ(run.Run(), kExitUpdated);
    EXPECT_EQ(run.record.Results().size(), 1u);
    EXPECT_EQ(Erases(*unit), ErasesOfOneUpdate());
}

TEST(Station, AUnitBackAfterARestartHoldingTheReleaseIsConfirmedNotWrittenAgain) {
    struct Case {
        const char* what;
        bool holdsRelease;
        std::size_t updates;  // in all
        const char* second;  // the second result's message
    };
    const Case cases[] = {
        {"holds the release", true, 1, kConfirmedText},
        // Came back as something else: a plugging of its own, updated.
        {"reports its old version", false, 2, "Update and Verify OK!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = std::make_shared<SimBus>();
        auto unit = OlderUnit();
        sim->Add("/dev/hidraw2", 0x0079, 0x1836, unit, "1-1.2", "QV2");
        auto bus = std::make_shared<HandBus>(sim);
        StationRun run(bus);
        // Leaves the bus after its result and comes back a walk later, as
        // a unit that restarts with its new firmware does.
        int pulledAt = 0;  // the walk after which it left
        std::size_t once = 0;  // the erases of one update
        run.until = [&] {
            const std::size_t results = run.record.Results().size();
            if (results == 1 && pulledAt == 0) {
                once = Erases(*unit);
                unit->Unplug();
                if (!c.holdsRelease) unit->SetVersion(0x0110);
                pulledAt = bus->Walks();
            } else if (pulledAt != 0 && bus->Walks() == pulledAt + 2) {
                unit->Plug();
            }
            return results == 2;
        };
        EXPECT_EQ(run.Run(), kExitUpdated);
        const std::vector<UnitOutcome> results = run.record.Results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[1].message.substr(0, std::string(c.second).size()), c.second);
        EXPECT_EQ(results[1].exitCode, kExitUpdated) << results[1].message;
        EXPECT_EQ(Erases(*unit), c.updates * once);
        EXPECT_TRUE(test::UpdatedCleanly(*unit));
        EXPECT_EQ(run.record.Arrivals().size(), 2u);
    }
}

}  // namespace
}  // namespace qv::cli
