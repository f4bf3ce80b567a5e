// The station: the command-line program left running while units are
// plugged and pulled, with udev's events, on simulated units served as
// hidraw nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_program.h"
#include "tests/e2e/hotplug_fixture.h"
#include "tests/e2e/results_log.h"
#include "tests/e2e/update_sequence.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using sim::SimulatedUnit;

class StationEndToEnd : public HotplugEndToEnd {
protected:
    void SetUp() override {
        HotplugEndToEnd::SetUp();
        char dir[] = "/tmp/qv-station-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        logPath = folder + "/results.jsonl";
    }
    void TearDown() override {
        unlink(logPath.c_str());
        rmdir(folder.c_str());
    }

    std::shared_ptr<SimulatedUnit> NewUnit(bool realPace = false, std::uint16_t version = 0x0110) {
        auto unit = std::make_shared<SimulatedUnit>(0x002C, version);
        unit->SetVersionAfterUpdate(0x0115);
        if (realPace) {
            unit->SetFrameTiming(true);
            unit->SetAnswerTiming(sim::kRealisticTiming);
        }
        return unit;
    }

    std::vector<nlohmann::json> LogLines() const {
        return ReadResultsLog(logPath, false, planted, &plantedSeen);
    }
    bool AwaitLogLines(std::size_t count) const { return AwaitResultsLog(logPath, count); }

    static std::map<std::string, nlohmann::json> ByPort(const std::vector<nlohmann::json>& lines) {
        std::map<std::string, nlohmann::json> by;
        for (const nlohmann::json& line : lines) by[line["port"]] = line;
        return by;
    }

    static std::vector<nlohmann::json> Events(Program& program, const std::string& kind) {
        std::vector<nlohmann::json> events;
        for (const std::string& line : program.OutLines()) {
            nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded() && event["event"] == kind) events.push_back(event);
        }
        return events;
    }

    std::string folder, logPath;
    // A torn line the test left in the log itself, as an earlier run would.
    std::string planted;
    mutable int plantedSeen = 0;
};

TEST_F(StationEndToEnd, UnitsInSequenceAndInABurstEachOnceAndOnePulledMidUpdateFailsAlone) {
    AnnounceDecoys();
    Program station({"station", "--json", "--log", logPath});
    auto first = NewUnit();
    PlugUnit(2, first);
    ASSERT_TRUE(AwaitLogLines(1));

    // A burst, and one that is pulled while it is being written.
    auto a = NewUnit(), b = NewUnit();
    auto pulled = NewUnit(true);
    PlugUnit(3, a);
    PlugUnit(4, b);
    PlugUnit(5, pulled);
    ASSERT_TRUE(AwaitWrites(*pulled, 40));
    Pull(5);
    ASSERT_TRUE(AwaitLogLines(4));

    // Plugged in again: a new plugging, updated again.
    PlugAgain(5);
    ASSERT_TRUE(AwaitLogLines(5));
    // Left plugged all along, and walked past many times: never again.
    std::this_thread::sleep_for(1500ms);
    station.Signal(SIGTERM);
    EXPECT_EQ(station.ExitCode(), 4) << station.Err();

    const std::vector<nlohmann::json> log = LogLines();
    ASSERT_EQ(log.size(), 5u);
    const auto by = ByPort({log.begin(), log.end() - 1});
    EXPECT_EQ(by.at(HidrawRig::DefaultPort(5))["result"], "failed");
    for (const int node : {2, 3, 4}) {
        const nlohmann::json& line = by.at(HidrawRig::DefaultPort(node));
        EXPECT_EQ(line["result"], "updated") << line;
        EXPECT_EQ(line["node"], HidrawRig::DevPath(node));
        EXPECT_EQ(line["serial"], HidrawRig::DefaultSerial(node));
        EXPECT_EQ(line["version_before"], "V1.10");
        EXPECT_EQ(line["version_after"], "V1.15");
        EXPECT_EQ(line["checksum"], "0x003B3009");
        EXPECT_GT(line["duration_ms"].get<int>(), 0);
    }
    EXPECT_EQ(log.back()["result"], "updated");
    EXPECT_EQ(log.back()["port"], HidrawRig::DefaultPort(5));
    for (const auto& unit : {first, a, b}) EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
    EXPECT_EQ(rig->OpenCount(0), 0u);
    EXPECT_EQ(rig->OpenCount(1), 0u);

    const std::vector<nlohmann::json> summary = Events(station, "summary");
    ASSERT_EQ(summary.size(), 1u) << station.Out();
    EXPECT_EQ(summary[0]["done"], 4);
    EXPECT_EQ(summary[0]["failed"], 1);
    EXPECT_EQ(Events(station, "result").size(), 5u);
}

// Started with the hang-up ignored (nohup, a service manager), the station
// takes one mid-update as nothing: the unit is finished without a notice,
// and the next one plugged is still updated. Its ordinary stop still ends it.
TEST_F(StationEndToEnd, AnIgnoredHangUpStopsNothing) {
    Program station({"station", "--log", logPath}, Program::Output::kRead, {SIGHUP});
    auto first = NewUnit(true);
    PlugUnit(2, first);
    ASSERT_TRUE(AwaitWrites(*first, 400));
    station.Signal(SIGHUP);
    ASSERT_TRUE(AwaitLogLines(1));
    auto next = NewUnit();
    PlugUnit(3, next);
    ASSERT_TRUE(AwaitLogLines(2)) << "the station stopped";
    station.Signal(SIGINT);
    EXPECT_EQ(station.ExitCode(), 0) << station.Err();
    for (const nlohmann::json& line : LogLines()) EXPECT_EQ(line["result"], "updated") << line;
    EXPECT_TRUE(ReceivedExactly(*first, CliUpdateWrites()));
    EXPECT_TRUE(ReceivedExactly(*next, CliUpdateWrites()));
    EXPECT_EQ(station.Err().find("finishing the update"), std::string::npos) << station.Err();
}

TEST_F(StationEndToEnd, SkipCurrentLeavesAVerifiedUnitAndUpdatesOneWhosePagesDiffer) {
    auto current = NewUnit();
    AddUnit(2, current);
    Program update({"update", "--quiet"});
    ASSERT_EQ(update.ExitCode(), 0) << update.Err();
    current->ClearTrace();
    // Reports the carried version, but its pages were never written.
    auto pretender = NewUnit(false, 0x0115);
    AddUnit(3, pretender);

    Program station({"station", "--skip-current", "--log", logPath});
    ASSERT_TRUE(AwaitLogLines(2));
    station.Signal(SIGINT);
    EXPECT_EQ(station.ExitCode(), 0) << station.Err();
    const auto by = ByPort(LogLines());
    EXPECT_EQ(by.at(HidrawRig::DefaultPort(2))["result"], "already current");
    EXPECT_EQ(by.at(HidrawRig::DefaultPort(2))["version_before"], "V1.15");
    EXPECT_EQ(by.at(HidrawRig::DefaultPort(2))["version_after"], "V1.15");
    EXPECT_EQ(by.at(HidrawRig::DefaultPort(3))["result"], "updated");
    for (const sim::TraceEntry& e : current->Trace()) {
        if (e.kind == sim::TraceEntry::Kind::kWrite) {
            EXPECT_TRUE(e.report[2] == 0xE1 || e.report[2] == 0xE5) << int(e.report[2]);
        }
    }
    EXPECT_EQ(station.OutLines(),
              (std::vector<std::string>{"/dev/hidraw2 at 1-3, serial QV-E2E-2: already current",
                                        "/dev/hidraw3 at 1-4, serial QV-E2E-3: Update and Verify "
                                        "OK! CheckSum:0x003B3009 Release:0x0115"}));
}

TEST_F(StationEndToEnd, AfterAKillTheLogHoldsEveryResultThatWasShown) {
    std::vector<std::shared_ptr<SimulatedUnit>> units;
    for (int node = 2; node < 6; ++node) {
        units.push_back(node < 4 ? NewUnit() : NewUnit(true));
        PlugUnit(node, units.back());
    }
    // Killed the moment a result shows: a result shown before it was
    // logged and synced is then missing from the log.
    for (int round = 0; round < 3; ++round) {
        Program station({"station", "--json", "--log", logPath});
        ASSERT_TRUE(station.AwaitOut("\"event\":\"result\""));
        station.Signal(SIGKILL);
        station.Wait();
        const std::vector<nlohmann::json> shown = Events(station, "result");
        EXPECT_GE(shown.size(), 1u);
        const auto logged = ByPort(LogLines());
        for (const nlohmann::json& result : shown) {
            EXPECT_EQ(logged.count(result["port"]), 1u) << result;
        }
        unlink(logPath.c_str());
    }
}

TEST_F(StationEndToEnd, AFullDiskLeavesWholeLinesAndSaysWhichResultsAreNotLogged) {
    // A small file system, holding a line an earlier run left torn, then
    // filled up to the last page.
    const std::string disk = folder + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(mount("qv-full", disk.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    logPath = disk + "/results.jsonl";
    planted = "{\"time\":\"2026-01-01T00:00:00.000Z\",\"port\":";
    {
        std::ofstream torn(logPath);
        torn << planted;
    }
    const std::string filler = disk + "/filler";
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(512, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    std::vector<std::shared_ptr<SimulatedUnit>> units;
    for (int node = 2; node < 14; ++node) {
        units.push_back(NewUnit());
        PlugUnit(node, units.back());
    }
    Program station({"station", "--json", "--log", logPath});
    EXPECT_EQ(station.ExitCode(), 6) << station.Err();
    EXPECT_NE(station.Out().find("cannot write the log " + logPath), std::string::npos)
        << station.Out();
    const std::vector<nlohmann::json> logged = LogLines();  // whole lines only
    EXPECT_EQ(plantedSeen, 1) << "the torn line was not ended";
    ASSERT_GE(logged.size(), 2u);
    std::size_t notLogged = 0;
    for (const nlohmann::json& result : Events(station, "result")) {
        const bool inLog = std::any_of(logged.begin(), logged.end(), [&](const auto& line) {
            return line.value("node", "") == result["device"];
        });
        const bool saidNotLogged = result.value("logged", true) == false;
        EXPECT_NE(inLog, saidNotLogged) << result;
        notLogged += saidNotLogged;
    }
    EXPECT_GE(notLogged, 1u);
    for (const nlohmann::json& line : logged) {
        EXPECT_EQ(line["release"], "V1.15") << line;
        EXPECT_EQ(line["image_sha256"].get<std::string>().size(), 64u) << line;
        EXPECT_FALSE(line["program"].get<std::string>().empty()) << line;
        EXPECT_FALSE(line["port"].is_null()) << line;
        EXPECT_FALSE(line["serial"].is_null()) << line;
    }

    // Space again: the next run's lines are lines of their own.
    unlink(filler.c_str());
    Program again({"station", "--log", logPath});
    ASSERT_TRUE(AwaitLogLines(logged.size() + 1));
    again.Signal(SIGTERM);
    again.Wait();
    EXPECT_GT(LogLines().size(), logged.size());
    umount2(disk.c_str(), MNT_DETACH);
    rmdir(disk.c_str());
}

TEST_F(StationEndToEnd, AUnitThatRestartsAfterItsUpdateIsConfirmedAndNeverWrittenAgain) {
    auto unit = NewUnit();
    PlugUnit(2, unit);
    Program station({"station", "--json", "--log", logPath});
    ASSERT_TRUE(AwaitLogLines(1));
    // It leaves the bus after its update and comes back with its new
    // firmware, at the same port with the same serial.
    Pull(2);
    std::this_thread::sleep_for(300ms);
    unit->ClearTrace();
    PlugAgain(2);
    ASSERT_TRUE(AwaitLogLines(2));
    station.Signal(SIGTERM);
    EXPECT_EQ(station.ExitCode(), 0) << station.Err();

    const std::vector<nlohmann::json> log = LogLines();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["result"], "updated");
    EXPECT_EQ(log[1]["result"], "confirmed") << log[1];
    EXPECT_EQ(log[1]["version_before"], "V1.15");
    EXPECT_EQ(log[1]["port"], HidrawRig::DefaultPort(2));
    for (const sim::TraceEntry& e : unit->Trace()) {
        if (e.kind == sim::TraceEntry::Kind::kWrite) {
            EXPECT_TRUE(e.report[2] == 0xE1 || e.report[2] == 0xE5) << int(e.report[2]);
        }
    }
    const std::vector<nlohmann::json> summary = Events(station, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["done"], 1);
    EXPECT_EQ(Events(station, "left").size(), 1u) << station.Out();
}

// A unit another program holds when it is plugged in is tried again while
// it stays plugged, and updated once it is let go of: one result, one line.
TEST_F(StationEndToEnd, AUnitInUseWhenItArrivesIsUpdatedOnceItIsLetGoOf) {
    auto unit = NewUnit();
    AddUnit(2, unit);
    // Held as another of these programs holds a unit: an exclusive lock on
    // the open node, taken before udev announces it.
    const int held = open(HidrawRig::DevPath(2).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    ASSERT_TRUE(udev.Add(2));
    Program station({"station", "--json", "--log", logPath});
    ASSERT_TRUE(station.AwaitOut("in use by another program; it is tried again")) << station.Err();
    EXPECT_EQ(unit->WriteCount(), 0u);
    close(held);
    ASSERT_TRUE(AwaitLogLines(1));
    station.Signal(SIGTERM);
    EXPECT_EQ(station.ExitCode(), 0) << station.Err();
    const std::vector<nlohmann::json> log = LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["result"], "updated") << log[0];
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
    EXPECT_EQ(rig->ForeignWriteCount(2), 0u);
    EXPECT_EQ(Events(station, "result").size(), 1u) << station.Out();
    EXPECT_EQ(Events(station, "arrived").size(), 1u) << station.Out();
}

TEST_F(StationEndToEnd, StoppedWithAnOutputNobodyReadsItStillEnds) {
    auto unit = NewUnit();
    PlugUnit(2, unit);
    // Its progress alone is more than the pipe holds.
    Program station({"station", "--json"}, Program::Output::kUnread);
    const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
    while (!ReceivedExactly(*unit, CliUpdateWrites()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
    station.Signal(SIGTERM);
    // A bound on a station that never ends, far above its stall limit.
    EXPECT_TRUE(station.EndsUnread(30s)) << "a station stopped waits for a reader for good";
    EXPECT_TRUE(unit->PageCommitted(82));
}

TEST_F(StationEndToEnd, ALogThatCannotBeWrittenStopsTheStation) {
    auto unit = NewUnit();
    PlugUnit(2, unit);
    // Looked at, never opened: a fifo nobody reads, a device node.
    const std::string fifo = folder + "/fifo", node = folder + "/node";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    const std::pair<std::string, std::string> cases[] = {
        {folder, "is a folder"},
        {HidrawRig::DevPath(2), "is a HID device"},
        {folder + "/none/log", "cannot open the log"},
        {fifo, "is a named pipe (FIFO); the log must be a regular file"},
        {node, "is a device node; the log must be a regular file"},
    };
    for (const auto& [bad, said] : cases) {
        Program station({"station", "--log", bad});
        EXPECT_EQ(station.ExitCode(), 6) << bad;
        EXPECT_NE(station.Err().find(bad), std::string::npos) << station.Err();
        EXPECT_NE(station.Err().find(said), std::string::npos) << station.Err();
    }
    unlink(fifo.c_str());
    unlink(node.c_str());
    EXPECT_EQ(unit->WriteCount(), 0u);
    EXPECT_EQ(rig->ForeignWriteCount(2), 0u);

    // A file that opens but takes no line: the first result cannot be
    // logged, and the station stops before the next unit.
    Program station({"station", "--log", "/proc/version"});
    EXPECT_EQ(station.ExitCode(), 6);
    EXPECT_NE(station.Err().find("cannot write the log /proc/version"), std::string::npos)
        << station.Err();
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
}

}  // namespace
}  // namespace qv::e2e
