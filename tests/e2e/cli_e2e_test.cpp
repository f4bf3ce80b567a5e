// The command-line program itself, started as a process of its own, on
// simulated units served as hidraw nodes: what it lists, what it writes, its
// output and its exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_program.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/update_sequence.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using sim::SimulatedUnit;

const std::string kOkLine = ": Update and Verify OK! CheckSum:0x003B3009 Release:0x0115";
// The command line's first erase: after its identification and the update's
// version request.
constexpr std::size_t kFirstEraseWrite = 2;

class CliEndToEnd : public EndToEnd {
protected:
    std::shared_ptr<SimulatedUnit> Unit(int node, std::uint16_t type = 0x002C,
                                        std::uint16_t version = 0x0110) {
        auto unit = std::make_shared<SimulatedUnit>(type, version);
        unit->SetVersionAfterUpdate(0x0115);
        AddUnit(node, unit);
        return unit;
    }

    // A unit with a real one's USB frames and answer times: an update takes
    // a few seconds, time enough to act while it runs.
    std::shared_ptr<SimulatedUnit> RealPacedUnit(int node) {
        auto unit = Unit(node);
        unit->SetFrameTiming(true);
        unit->SetAnswerTiming(sim::kRealisticTiming);
        return unit;
    }

};

TEST_F(CliEndToEnd, ListsEveryUnitAndOpensNothingElse) {
    AddDecoys();
    Unit(2);
    Unit(3, 0x002C, 0x0116);
    Unit(4, 0x002D, 0x0A03);
    Program list({"list", "--json"});
    ASSERT_EQ(list.ExitCode(), 0) << list.Err();
    const nlohmann::json units = nlohmann::json::parse(list.Out());
    ASSERT_EQ(units.size(), 3u) << list.Out();
    EXPECT_EQ(units[0]["device"], "/dev/hidraw2");
    EXPECT_EQ(units[0]["port"], HidrawRig::DefaultPort(2));
    EXPECT_EQ(units[0]["serial"], HidrawRig::DefaultSerial(2));
    EXPECT_EQ(units[0]["identified"], true);
    EXPECT_EQ(units[0]["version"], "V1.10");
    EXPECT_EQ(units[0]["update_refused"], false);
    EXPECT_EQ(units[1]["device"], "/dev/hidraw3");
    EXPECT_EQ(units[1]["version_code"], "0x0116");
    EXPECT_EQ(units[1]["update_refused"], true);
    EXPECT_EQ(units[2]["device"], "/dev/hidraw4");
    EXPECT_EQ(units[2]["identified"], false);
    EXPECT_EQ(units[2]["type"], "0x002D");
    EXPECT_EQ(rig->OpenCount(0), 0u);
    EXPECT_EQ(rig->OpenCount(1), 0u);

    Program plain({"list"});
    ASSERT_EQ(plain.ExitCode(), 0);
    const std::vector<std::string> lines = plain.OutLines();
    ASSERT_EQ(lines.size(), 3u) << plain.Out();
    EXPECT_EQ(lines[0].rfind("/dev/hidraw2", 0), 0u);
    EXPECT_NE(lines[0].find("V1.10 (0x0110)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("Unknown device !"), std::string::npos) << lines[2];
}

TEST_F(CliEndToEnd, UpdatesTheFirstUnitOrTheNamedOneWithTheWholeSequence) {
    AddDecoys();
    auto first = Unit(2);
    auto second = Unit(5);
    {
        Program update({"update"});
        ASSERT_EQ(update.ExitCode(), 0) << update.Err();
        EXPECT_EQ(update.OutLines(), std::vector<std::string>{"/dev/hidraw2" + kOkLine});
        EXPECT_TRUE(ReceivedExactly(*first, CliUpdateWrites()));
        EXPECT_EQ(WrittenKinds(*second), "");
        EXPECT_EQ(rig->OpenCount(5), 0u);
    }
    first->ClearTrace();
    Program named({"update", "--device", "/dev/hidraw5", "--quiet"});
    ASSERT_EQ(named.ExitCode(), 0) << named.Err();
    EXPECT_EQ(named.OutLines(), std::vector<std::string>{"/dev/hidraw5" + kOkLine});
    EXPECT_TRUE(named.Err().empty()) << "--quiet printed " << named.Err();
    EXPECT_TRUE(ReceivedExactly(*second, CliUpdateWrites()));
    EXPECT_EQ(WrittenKinds(*first), "");
}

TEST_F(CliEndToEnd, AllUpdatesThreeUnitsAndOneThatVanishesFailsAlone) {
    std::shared_ptr<SimulatedUnit> units[] = {Unit(2), Unit(3), Unit(4)};
    // Identification, read-info, then page 30's erase and three chunks.
    units[1]->SetFaultPlan({.vanishAtWrite = 2 + 30 * 11 + 3});
    Program all({"update", "--all", "--json"});
    EXPECT_EQ(all.ExitCode(), 4) << all.Err();
    std::map<std::string, nlohmann::json> results;
    for (const std::string& line : all.OutLines()) {
        const nlohmann::json event = nlohmann::json::parse(line);
        if (event["event"] == "result") results[event["device"]] = event;
    }
    ASSERT_EQ(results.size(), 3u) << all.Out();
    EXPECT_EQ(results["/dev/hidraw2"]["exit_code"], 0);
    EXPECT_EQ(results["/dev/hidraw4"]["exit_code"], 0);
    EXPECT_EQ(results["/dev/hidraw4"]["checksum"], "0x003B3009");
    EXPECT_EQ(results["/dev/hidraw3"]["exit_code"], 4);
    EXPECT_EQ(results["/dev/hidraw3"]["message"], "Device Rom Update error!");
    EXPECT_TRUE(ReceivedExactly(*units[0], CliUpdateWrites()));
    EXPECT_TRUE(ReceivedExactly(*units[2], CliUpdateWrites()));
}

TEST_F(CliEndToEnd, ANewerUnitIsRefusedWithoutAllowOlderAndNothingIsErased) {
    auto unit = Unit(2, 0x002C, 0x0116);
    Program refused({"update"});
    EXPECT_EQ(refused.ExitCode(), 3);
    EXPECT_EQ(refused.OutLines(),
              std::vector<std::string>{"/dev/hidraw2: Device version is higher than File "
                                       "version Can't be Updated!"});
    EXPECT_EQ(WrittenKinds(*unit), "II");
    Program allowed({"update", "--allow-older", "--quiet"});
    EXPECT_EQ(allowed.ExitCode(), 0) << allowed.Err();
}

TEST_F(CliEndToEnd, WaitsForAUnitPluggedInAfterTheStartAndEndsWithTwoWithoutOne) {
    Program none({"update"});
    EXPECT_EQ(none.ExitCode(), 2);
    EXPECT_NE(none.Err().find("no Quorvel unit found"), std::string::npos) << none.Err();

    Program waiting({"update", "--wait=30", "--quiet"});
    std::this_thread::sleep_for(300ms);  // the program is waiting by now, or soon
    auto unit = Unit(6);
    EXPECT_EQ(waiting.ExitCode(), 0) << waiting.Err();
    EXPECT_EQ(waiting.OutLines(), std::vector<std::string>{"/dev/hidraw6" + kOkLine});
    EXPECT_TRUE(unit->PageCommitted(82));
}

TEST_F(CliEndToEnd, OutputIntoAClosedPipeDoesNotCutTheUpdateShort) {
    auto unit = Unit(2);
    Program update({"update", "--json"}, Program::Output::kReaderGone);
    update.Wait();
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
    EXPECT_TRUE(unit->PageCommitted(82));
}

TEST_F(CliEndToEnd, OutputNobodyReadsHoldsUpNoUnitAndAllOfItComesOnceRead) {
    std::shared_ptr<SimulatedUnit> units[] = {Unit(2), Unit(3), Unit(4)};
    Program all({"update", "--all", "--json"}, Program::Output::kUnread);
    // Nothing is read until every unit has had its whole update: a pipe of
    // 4 KiB holds a few dozen of the hundreds of lines the units make.
    const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
    const auto allDone = [&] {
        for (const auto& u : units) {
            if (!ReceivedExactly(*u, CliUpdateWrites())) return false;
        }
        return true;
    };
    while (!allDone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(allDone()) << "the units waited for the output to be read";

    all.ReadOut();
    ASSERT_EQ(all.ExitCode(), 0) << all.Err();
    std::map<std::string, int> results;
    std::map<std::string, std::vector<int>> progress;
    for (const std::string& line : all.OutLines()) {
        const nlohmann::json event = nlohmann::json::parse(line);
        const std::string device = event.value("device", "");
        if (event["event"] == "progress") {
            EXPECT_EQ(results.count(device), 0u) << "progress after the result: " << line;
            progress[device].push_back(event["done"]);
        } else if (event["event"] == "result") {
            EXPECT_EQ(event["ok"], true) << line;
            ++results[device];
        }
    }
    EXPECT_EQ(results, (std::map<std::string, int>{
                           {"/dev/hidraw2", 1}, {"/dev/hidraw3", 1}, {"/dev/hidraw4", 1}}));
    std::size_t told = 0;
    for (const auto& [device, done] : progress) {
        EXPECT_EQ(done.back(), 92) << device << ": the newest progress was lost";
        told += done.size();
    }
    EXPECT_LT(told, 3u * 93u) << "progress was not merged while unread";
}

TEST_F(CliEndToEnd, AnInterruptMidUpdateIsHeldUntilTheUnitIsDone) {
    auto unit = Unit(2);
    unit->SetFrameTiming(true);  // about a second and a half: time to interrupt it
    Program update({"update"});
    ASSERT_TRUE(AwaitWrites(*unit, 300));
    update.Signal(SIGINT);
    const int status = update.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << update.Err();
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
    EXPECT_NE(update.Err().find("finishing the update; the unit must not be left half-written"),
              std::string::npos)
        << update.Err();
    EXPECT_EQ(update.OutLines(), std::vector<std::string>{"/dev/hidraw2" + kOkLine});
}

// Two programs started on one unit: the one that opened it first has it
// alone until it is done. The unit keeps a real one's pace, so the update
// is still under way for seconds when the second program looks.
TEST_F(CliEndToEnd, ASecondUpdateOfAUnitUnderUpdateIsRefusedAndWritesNothing) {
    auto unit = RealPacedUnit(2);
    Program first({"update"});
    ASSERT_TRUE(AwaitWrites(*unit, kFirstEraseWrite + 1));

    Program second({"update"});
    EXPECT_EQ(second.ExitCode(), 3) << second.Err();
    EXPECT_EQ(second.OutLines(), std::vector<std::string>{InUseLine("/dev/hidraw2")});
    EXPECT_EQ(first.ExitCode(), 0) << first.Err();
    EXPECT_EQ(first.OutLines(), std::vector<std::string>{"/dev/hidraw2" + kOkLine});
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
}

// Started with stdout and stderr closed, the program must not get the
// unit's node as either: its JSON lines and the notice of the held
// interrupt would then go to the unit as writes of their own.
TEST_F(CliEndToEnd, WithoutStdoutAndStderrAnInterruptedUpdatePutsOnlyTheProtocolOnTheUnit) {
    auto unit = RealPacedUnit(2);
    Program update({"update", "--json"}, Program::Output::kClosed);
    ASSERT_TRUE(AwaitWrites(*unit, kFirstEraseWrite + 1));
    update.Signal(SIGINT);
    const int status = update.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
    EXPECT_EQ(rig->ForeignWriteCount(2), 0u);
}

}  // namespace
}  // namespace qv::e2e
