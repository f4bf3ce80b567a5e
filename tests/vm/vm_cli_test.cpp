// The command-line program on the kernel's own USB stack: usbcore, usbhid
// and hidraw between it and simulated units on USB gadgets. The units judge
// what reached them from their own flash.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/cli_program.h"
#include "tests/e2e/update_sequence.h"
#include "tests/vm/vm_fixture.h"

namespace qv::vm {
namespace {

using e2e::AwaitWrites;
using e2e::CliUpdateWrites;
using e2e::InUseLine;
using e2e::Program;
using e2e::ReceivedExactly;
using e2e::WrittenKinds;
using e2e::WrittenReports;

const std::string kOkLine = ": Update and Verify OK! CheckSum:0x003B3009 Release:0x0115";

TEST_F(VmTest, ListShowsEachUnitAtTheKernelsPortWithTheSerialItsDeviceSent) {
    UsbGadget* unit = Plug(0, "QV-VM-0001", Unit());
    UsbGadget* other = Plug(1, "QV-VM-0002", Unit(0x002D, 0x0A03));
    ASSERT_TRUE(unit && other);

    Program list({"list", "--json"});
    ASSERT_EQ(list.ExitCode(), 0) << list.Err();
    std::map<std::string, nlohmann::json> units;
    for (const auto& u : nlohmann::json::parse(list.Out())) units[u["device"]] = u;
    ASSERT_EQ(units.size(), 2u) << list.Out();
    for (UsbGadget* g : {unit, other}) {
        const nlohmann::json& u = units[g->Node()];
        EXPECT_EQ(u["port"], PortOf(*g)) << list.Out();
        EXPECT_EQ(u["serial"], Attribute(g->UsbDevice(), "serial")) << list.Out();
    }
    EXPECT_EQ(units[unit->Node()]["port"], "1-1");
    EXPECT_EQ(units[other->Node()]["port"], "2-1");
    EXPECT_EQ(units[unit->Node()]["serial"], "QV-VM-0001");
    EXPECT_EQ(units[unit->Node()]["identified"], true);
    EXPECT_EQ(units[unit->Node()]["version"], "V1.10");
    EXPECT_EQ(units[other->Node()]["identified"], false);
    EXPECT_EQ(units[other->Node()]["type"], "0x002D");

    Program plain({"list"});
    ASSERT_EQ(plain.ExitCode(), 0) << plain.Err();
    std::map<std::string, std::string> lines;
    for (const std::string& line : plain.OutLines()) lines[line.substr(0, line.find(' '))] = line;
    EXPECT_NE(lines[unit->Node()].find("V1.10 (0x0110)"), std::string::npos) << plain.Out();
    EXPECT_NE(lines[other->Node()].find("Unknown device !"), std::string::npos) << plain.Out();
}

// The named unit gets the whole sequence, byte for byte, and its flash then
// holds the release; verify reads it back without writing, and tells a page
// whose checksum the unit gets wrong.
TEST_F(VmTest, UpdateWritesTheReleaseOntoTheNamedUnitAndVerifyReadsItBack) {
    auto first = Unit(), second = Unit();
    UsbGadget* a = Plug(0, "QV-VM-0001", first);
    UsbGadget* b = Plug(1, "QV-VM-0002", second);
    ASSERT_TRUE(a && b);

    Program update({"update", "--serial", "QV-VM-0002", "--quiet"});
    ASSERT_EQ(update.ExitCode(), 0) << update.Err();
    EXPECT_EQ(update.OutLines(), std::vector<std::string>{b->Node() + kOkLine});
    EXPECT_TRUE(ReceivedExactly(*second, CliUpdateWrites()));
    EXPECT_TRUE(HoldsTheRelease(*second));
    EXPECT_TRUE(second->Violations().empty());
    EXPECT_EQ(WrittenKinds(*first), "");

    second->ClearTrace();
    Program verify({"verify", "--port", PortOf(*b)});
    EXPECT_EQ(verify.ExitCode(), 0) << verify.Err();
    EXPECT_EQ(verify.OutLines(),
              std::vector<std::string>{b->Node() +
                                       ": matches the carried release; the unit reports V1.15; "
                                       "the 8 trailer pages cannot be checked"});
    EXPECT_EQ(WrittenKinds(*second), "I" + std::string(kMainPageCount, 'S'));
    EXPECT_TRUE(HoldsTheRelease(*second));

    sim::FaultPlan wrongPage;
    wrongPage.wrongChecksumPage = 7;
    second->SetFaultPlan(wrongPage);
    Program differs({"verify", "--device", b->Node()});
    EXPECT_EQ(differs.ExitCode(), 5) << differs.Err();
    EXPECT_EQ(
        differs.OutLines(),
        std::vector<std::string>{b->Node() + ": page 7 differs from the carried release; the unit "
                                             "reports V1.15"});
}

// Pulled by its own fault plan as write 114 (a chunk of page 10) arrives:
// the kernel's errors on the node end the update with the step's message,
// and the unit is there again for a new update once plugged back.
TEST_F(VmTest, AUnitPulledMidUpdateFailsWithTheStepsMessageAndIsFoundWhenPluggedBack) {
    constexpr int kVanishWrite = 114;
    auto unit = Unit();
    unit->SetFaultPlan({.vanishAtWrite = kVanishWrite});
    UsbGadget* g = Plug(0, "QV-VM-0001", unit);
    ASSERT_TRUE(g);
    const std::string node = g->Node();

    Program update({"update"});
    EXPECT_EQ(update.ExitCode(), 4) << update.Err();
    EXPECT_EQ(update.OutLines(), std::vector<std::string>{node + ": Device Rom Update error!"});
    EXPECT_FALSE(g->Plugged());
    const std::vector<HidReport> expected = CliUpdateWrites();
    const std::vector<HidReport> written = WrittenReports(*unit);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kVanishWrite));
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));

    ASSERT_TRUE(g->Plug());
    unit->ClearTrace();
    Program again({"update", "--quiet"});
    EXPECT_EQ(again.ExitCode(), 0) << again.Err();
    EXPECT_EQ(again.OutLines(), std::vector<std::string>{g->Node() + kOkLine});
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
    EXPECT_TRUE(HoldsTheRelease(*unit));
}

// The exclusive lock on the kernel's node: while one program updates the
// unit, a second refuses it and writes nothing. The unit keeps a real one's
// pace, so the update is still under way for seconds when the second looks.
TEST_F(VmTest, ASecondProgramOnTheNodeOfAUnitUnderUpdateIsRefusedAndWritesNothing) {
    auto unit = Unit();
    unit->SetAnswerTiming(sim::kRealisticTiming);
    UsbGadget* g = Plug(0, "QV-VM-0001", unit);
    ASSERT_TRUE(g);

    Program first({"update"});
    ASSERT_TRUE(AwaitWrites(*unit, 3));
    Program second({"update", "--device", g->Node()});
    EXPECT_EQ(second.ExitCode(), 3) << second.Err();
    EXPECT_EQ(second.OutLines(), std::vector<std::string>{InUseLine(g->Node())});
    EXPECT_EQ(first.ExitCode(), 0) << first.Err();
    EXPECT_EQ(first.OutLines(), std::vector<std::string>{g->Node() + kOkLine});
    EXPECT_TRUE(ReceivedExactly(*unit, CliUpdateWrites()));
}

// What a faulty unit's answers make of an update over USB: the exit code
// and the message of the step where they showed.
TEST_F(VmTest, AFaultyUnitEndsTheUpdateWithTheCodeAndMessageOfItsStep) {
    struct Case {
        const char* what;
        sim::FaultPlan plan;
        std::uint16_t type;
        int exitCode;
        std::string message;
    } cases[] = {
        {"wrong checksum", {.wrongChecksumPage = 40}, 0x002C, 4, ": Checksum error!"},
        {"never answers", {.neverAnswer = true}, 0x002C, 2, ""},
        {"another type", {}, 0x002D, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto unit = Unit(c.type);
        unit->SetFaultPlan(c.plan);
        UsbGadget* g = Plug(0, "QV-VM-0001", unit);
        ASSERT_TRUE(g);
        Program update({"update"});
        EXPECT_EQ(update.ExitCode(), c.exitCode) << update.Out() << update.Err();
        if (!c.message.empty()) {
            EXPECT_EQ(update.OutLines(), std::vector<std::string>{g->Node() + c.message});
        }
        if (c.exitCode != 4) {
            EXPECT_EQ(WrittenKinds(*unit).find_first_not_of('I'), std::string::npos)
                << "written: " << WrittenKinds(*unit);
        }
        gadgets[0].reset();
    }
}

}  // namespace
}  // namespace qv::vm
