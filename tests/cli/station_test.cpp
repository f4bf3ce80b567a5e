// The station against simulated units: what it starts, tells and ends,
// whatever the bus or its own parts do.
#include "cli/station.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
#include "tests/support/scratch_dir.h"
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
    void Warning(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_warnings.push_back(text);
    }
    void Arrived(const std::string& device, const std::string& port, const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_arrivals.push_back(device + " " + port);
    }
    void Summary(const StationTally& tally, int) override {
        std::lock_guard lock(m_mutex);
        m_summary = tally;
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
    StationTally Summary() {
        std::lock_guard lock(m_mutex);
        return m_summary;
    }
    std::vector<std::string> Warnings() {
        std::lock_guard lock(m_mutex);
        return m_warnings;
    }

private:
    std::mutex m_mutex;
    StationTally m_summary;
    std::vector<std::string> m_warnings;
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
        if (m_onOpen) m_onOpen(path);
        return m_bus->Open(path, why);
    }
    bool IsSimulated() const override { return true; }

    // Called on every walk with its number (from 1) and what it lists,
    // which it may change or throw from. Set before the station starts.
    std::function<void(int, std::vector<HidInterfaceInfo>&)> m_onWalk;
    // Called before every open, with its path. Set before the station starts.
    std::function<void(const std::string&)> m_onOpen;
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

// A station on `bus`, on a clock of the test's own, until `until` holds
// (asked after each wait that was not cut short) or the hang guard runs out.
// A wait the station's own wake does not end within a moment of real time
// passes as much of the clock's time as it asks for, but at most kStepMs;
// a wait on the walk's rhythm, while units' threads may be at work, gives
// them a longer moment. So the clock stays behind the work on the units
// however slowly a loaded machine does it.
struct StationRun {
    static constexpr auto kStepMs = kAccessRetryMs;
    explicit StationRun(std::shared_ptr<HidBus> onBus) : bus(std::move(onBus)) {}
    std::shared_ptr<HidBus> bus;
    StationRecord record;
    Options options;
    std::function<bool()> until = [] { return false; };
    std::atomic<long long> nowMs{1'000'000};

    std::chrono::steady_clock::time_point Now() const {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load()));
    }

    int Run() {
        options.command = Options::Command::kStation;
        qv::StopSource stop;
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        Environment env{bus, record};
        env.stop = stop.get_token();
        env.now = [this] { return Now(); };
        env.waitForBus = [&](std::chrono::milliseconds timeout, qv::StopToken token) {
            if (!SleepFor(timeout < kStationWalkMs ? 2ms : 20ms, token)) return;
            nowMs += std::min(timeout, kStepMs).count();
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
    EXPECT_EQ(
        run.record.Notices(),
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
        std::chrono::milliseconds away;  // on the station's clock, besides its walks
        std::size_t updates;             // in all
        const char* second;              // the second result's message
    };
    const Case cases[] = {
        {"holds the release", true, 0ms, 1, kConfirmedText},
        {"holds it, back within the settle time", true, kRestartSettleMs - 1s, 1, kConfirmedText},
        // Came back as something else, or too late to be that plugging
        // still: a plugging of its own, updated.
        {"holds it, back after the settle time", true, kRestartSettleMs + 100ms, 2,
         "Update and Verify OK!"},
        {"reports its old version", false, 0ms, 2, "Update and Verify OK!"},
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
        int pulledAt = 0;      // the walk after which it left
        std::size_t once = 0;  // the erases of one update
        run.until = [&] {
            const std::size_t results = run.record.Results().size();
            if (results == 1 && pulledAt == 0) {
                once = Erases(*unit);
                unit->Unplug();
                if (!c.holdsRelease) unit->SetVersion(0x0110);
                pulledAt = bus->Walks();
            } else if (pulledAt != 0 && bus->Walks() == pulledAt + 2) {
                run.nowMs += c.away.count();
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

// A unit that cannot be opened when it arrives (udev has not given access
// to its node yet, or another program holds it) is tried again while it
// stays plugged in, until the station's bound, and told once: updated once
// it could be opened, else with why it could not.
TEST(Station, AUnitThatCannotBeOpenedYetIsTriedAgainWhileItStaysPluggedIn) {
    const std::string kNoAccess =
        "cannot open /dev/hidraw2: no access to it (see the README on access to the unit)";
    const std::string kInUse = "cannot open /dev/hidraw2: in use by another program";
    struct Case {
        const char* what;
        bool held;     // by another program; else no access for this user
        int freedAt;   // the try that finds it free; 0: never
        int pulledAt;  // pulled after that try; 0: never
        int code;
        std::string message;  // the result's, to its first line
    };
    const Case cases[] = {
        {"access given on the fourth try", false, 4, 0, kExitUpdated, "Update and Verify OK!"},
        {"let go of on the third try", true, 3, 0, kExitUpdated, "Update and Verify OK!"},
        {"never accessible", false, 0, 0, kExitNoUnit, kNoAccess},
        {"held, then pulled", true, 0, 2, kExitRefused, kInUse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = std::make_shared<SimBus>();
        auto unit = OlderUnit();
        sim->Add("/dev/hidraw2", 0x0079, 0x1836, unit, "1-1.2", "QV2");
        std::mutex mutex;
        std::unique_ptr<HidPort> otherProgram;  // guarded by mutex
        if (c.held) {
            otherProgram = sim->Open("/dev/hidraw2");
        } else {
            sim->SetOpenFails("/dev/hidraw2", true);
        }
        auto bus = std::make_shared<HandBus>(sim);
        std::atomic<int> tries{0};
        std::atomic<bool> pull{false};
        std::vector<long long> triedAtMs;  // guarded by mutex
        StationRun run(bus);
        bus->m_onOpen = [&](const std::string&) {
            {
                std::lock_guard lock(mutex);
                triedAtMs.push_back(run.nowMs);
            }
            const int now = ++tries;
            if (now == c.freedAt) {
                std::lock_guard lock(mutex);
                otherProgram.reset();
                sim->SetOpenFails("/dev/hidraw2", false);
            }
            if (now == c.pulledAt) pull = true;
        };
        // Pulled as the next walk of the bus looks, after that try's open.
        bus->m_onWalk = [&](int, std::vector<HidInterfaceInfo>& listed) {
            if (!pull.exchange(false)) return;
            unit->Unplug();
            listed.clear();
        };
        const long long arrivedMs = run.nowMs;
        long long toldMs = 0;
        run.until = [&] {
            if (toldMs == 0 && !run.record.Results().empty()) toldMs = run.nowMs;
            // A while longer: nothing is tried once it is told.
            return toldMs != 0 && run.nowMs > toldMs + 2000;
        };
        EXPECT_EQ(run.Run(), c.code);
        const std::vector<UnitOutcome> results = run.record.Results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].message.substr(0, results[0].message.find('\n')), c.message);
        EXPECT_EQ(run.record.Arrivals().size(), 1u);
        ASSERT_EQ(run.record.Warnings().size(), 1u) << "said once that it is waited for";
        EXPECT_EQ(run.record.Warnings()[0].rfind(c.held ? kInUse : kNoAccess, 0), 0u);
        if (c.freedAt != 0) {
            EXPECT_EQ(tries, c.freedAt);
            EXPECT_TRUE(test::UpdatedCleanly(*unit));
            EXPECT_EQ(Erases(*unit), ErasesOfOneUpdate());
        } else {
            EXPECT_EQ(unit->WriteCount(), 0u);
        }
        // Never sooner than the retry's rhythm.
        for (std::size_t i = 1; i < triedAtMs.size(); ++i) {
            EXPECT_GE(triedAtMs[i] - triedAtMs[i - 1], kAccessRetryMs.count()) << i;
        }
        if (c.freedAt == 0 && c.pulledAt == 0) {
            // Tried until the bound, and told once it has passed.
            EXPECT_GE(triedAtMs.back() - arrivedMs, kStationAccessWaitMs.count() / 2);
            EXPECT_GE(toldMs - arrivedMs, kStationAccessWaitMs.count());
            EXPECT_LE(toldMs - arrivedMs, kStationAccessWaitMs.count() + kStationWalkMs.count());
        }
        if (c.pulledAt != 0) {
            EXPECT_EQ(tries, c.pulledAt) << "not tried once it was gone";
            EXPECT_LT(toldMs - arrivedMs, kStationAccessWaitMs.count());
        }
    }
}

// The log's words, by node.
std::map<std::string, std::string> LoggedWords(const std::filesystem::path& log) {
    std::map<std::string, std::string> words;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json entry = nlohmann::json::parse(line);
        words[entry["node"]] = entry["result"];
    }
    return words;
}

// A device that does not identify, and a unit that a stop reaches before
// its first erase, are neither failed nor refused: each has its word in the
// log and its own count, and nothing is written to them.
TEST(Station, WhatDoesNotIdentifyAndWhatAStopLeftUnwrittenHaveTheirOwnWords) {
    struct Case {
        const char* what;
        bool stopAtOpen;  // a Ctrl+C as the unit at hidraw2 is opened
        std::map<std::string, std::string> words;
        StationTally tally;
        int code;
    };
    const Case cases[] = {
        {"not identified",
         false,
         {{"/dev/hidraw2", "updated"},
          {"/dev/hidraw3", "not identified"},
          {"/dev/hidraw4", "not identified"}},
         {.done = 1, .notIdentified = 2},
         // As with --all: the silent one may be a unit of ours, the other
         // kind of device does not count.
         kExitNoUnit},
#ifndef _WIN32
        // Windows has no signal to raise here: a Ctrl+C there is a console
        // event, which the console tests hold.
        {"stopped before the first erase",
         true,
         {{"/dev/hidraw2", "not updated"}},
         {.notUpdated = 1},
         kExitSignalBase + SIGINT},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::ScratchDir dir("station-words-");
        auto sim = std::make_shared<SimBus>();
        auto unit = OlderUnit();
        sim->Add("/dev/hidraw2", 0x0079, 0x1836, unit, "1-1.2", "QV2");
        std::vector<std::shared_ptr<SimulatedUnit>> others;
        if (!c.stopAtOpen) {
            others.push_back(OlderUnit());
            others.back()->SetFaultPlan({.failReadAt = 0});  // no answer to its identification
            others.push_back(std::make_shared<SimulatedUnit>(0x002D, 0x0110));  // another kind
            sim->Add("/dev/hidraw3", 0x0079, 0x1836, others[0], "1-1.3", "QV3");
            sim->Add("/dev/hidraw4", 0x0079, 0x1836, others[1], "1-1.4", "QV4");
        }
        auto bus = std::make_shared<HandBus>(sim);
        if (c.stopAtOpen) {
            bus->m_onOpen = [](const std::string&) { std::raise(SIGINT); };
        }
        StationRun run(bus);
        run.options.logFile = (dir.Path() / "log.jsonl").string();
        run.until = [&] { return run.record.Results().size() == c.words.size(); };
        EXPECT_EQ(run.Run(), c.code);
        EXPECT_EQ(LoggedWords(dir.Path() / "log.jsonl"), c.words);
        const StationTally tally = run.record.Summary();
        EXPECT_EQ(tally.done, c.tally.done);
        EXPECT_EQ(tally.failed, 0);
        EXPECT_EQ(tally.refused, 0);
        EXPECT_EQ(tally.notIdentified, c.tally.notIdentified);
        EXPECT_EQ(tally.notUpdated, c.tally.notUpdated);
        for (const auto& other : others) EXPECT_EQ(Erases(*other), 0u);
        if (c.stopAtOpen) {
            EXPECT_EQ(Erases(*unit), 0u);
        }
    }
}

}  // namespace
}  // namespace qv::cli
