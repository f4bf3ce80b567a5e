// Units picked by port and serial, and verify, through the command-line
// program on simulated units served as hidraw nodes.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/foreign_text.h"
#include "tests/e2e/cli_program.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/update_sequence.h"

namespace qv::e2e {
namespace {

using sim::SimulatedUnit;

class SelectEndToEnd : public EndToEnd {
protected:
    std::shared_ptr<SimulatedUnit> UnitAt(int node, const std::string& port,
                                          const std::string& serial) {
        auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
        unit->SetVersionAfterUpdate(0x0115);
        // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
        // returning void, and this one returns the unit. The fixture's tests give each unit
        // version 0x0110, which the program shows as V1.10, and 0x0115 (V1.15) once it is updated.
        EXPECT_TRUE(rig->Add(node, 0x0079, 0x1836, unit, port, serial)) << rig->Error();
        return unit;
    }

    // A bench: the jig's hub at 1-3 with two units, a unit on another hub
    // and one straight on the root hub whose port path shares the jig's
    // prefix, and a decoy at the jig's hub with other ids.
    void Bench() {
        // Node 0 has no simulated unit and differs from the units only in its second id. The later
        // OpenCount(0) check proves the program rules it out without opening it.
        ASSERT_TRUE(rig->Add(0, 0x0079, 0x0006, nullptr, "1-3.1", "DECOY")) << rig->Error();
        jig1 = UnitAt(2, "1-3.2", "QV-A");
        jig2 = UnitAt(3, "1-3.4.1", "QV-B");
        other = UnitAt(4, "1-4.2", "QV-C");
        // The port "1-30" begins with the same text "1-3" but is not behind hub 1-3. A match on
        // port text instead of port path would wrongly pick it. Its serial is empty.
        prefix = UnitAt(5, "1-30", "");
    }

    // Keeps the order of the program's JSON array, so the comparison also checks the order of the
    // listed devices.
    static std::vector<std::string> Devices(const nlohmann::json& list) {
        std::vector<std::string> devices;
        for (const auto& u : list) devices.push_back(u["device"]);
        return devices;
    }

    std::shared_ptr<SimulatedUnit> jig1, jig2, other, prefix;
};

TEST_F(SelectEndToEnd, PortAndSerialPickUnitsAndNothingOutsideThemIsOpened) {
    Bench();
    // A bare "1-3" names the hub itself, which holds no unit, so nothing is listed. When both
    // filters are given, a unit must match both: "1-3.*" with "QV-B" leaves only node 3.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> devices;
    } cases[] = {
        {{"--port", "1-3.*"}, {"/dev/hidraw2", "/dev/hidraw3"}},
        {{"--port", "1-3.2"}, {"/dev/hidraw2"}},
        {{"--port", "1-3"}, {}},
        {{"--serial", "QV-C"}, {"/dev/hidraw4"}},
        {{"--port", "1-3.*", "--serial", "QV-B"}, {"/dev/hidraw3"}},
        {{"--serial", "QV-X"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"list", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program list(args);
        SCOPED_TRACE(list.Out());
        // The program exits 2 when no unit matches and 0 when at least one is listed.
        EXPECT_EQ(list.ExitCode(), c.devices.empty() ? 2 : 0) << list.Err();
        EXPECT_EQ(Devices(nlohmann::json::parse(list.Out())), c.devices);
    }
    // Only units a run lists get opened. Node 4 is opened once, by the "QV-C" run; the prefix node
    // and the decoy are never opened.
    EXPECT_EQ(rig->OpenCount(4), kOpensPerPort);  // by the serial's list only
    EXPECT_EQ(rig->OpenCount(5), 0u);
    EXPECT_EQ(rig->OpenCount(0), 0u);
    // Clearing the traces here means ReceivedExactly below judges the update's writes alone.
    for (const auto& unit : {jig1, jig2, other, prefix}) unit->ClearTrace();

    Program update({"update", "--all", "--port", "1-3.*", "--json", "--quiet"});
    EXPECT_EQ(update.ExitCode(), 0) << update.Err();
    const std::vector<std::string> lines = update.OutLines();
    ASSERT_EQ(lines.size(), 2u) << update.Out();
    for (const std::string& line : lines) {
        const nlohmann::json result = nlohmann::json::parse(line);
        EXPECT_EQ(result["ok"], true);
        // rfind with start position 0 is a starts-with test on the reported port.
        EXPECT_EQ(result["port"].get<std::string>().rfind("1-3.", 0), 0u) << line;
    }
    EXPECT_TRUE(ReceivedExactly(*jig1, CliUpdateWrites()));
    EXPECT_TRUE(ReceivedExactly(*jig2, CliUpdateWrites()));
    EXPECT_EQ(other->WriteCount(), 0u);
    EXPECT_EQ(prefix->WriteCount(), 0u);
    EXPECT_EQ(rig->OpenCount(5), 0u);

    Program none({"update", "--serial", "QV-X"});
    EXPECT_EQ(none.ExitCode(), 2);
    EXPECT_NE(none.Err().find("no Quorvel unit with serial QV-X"), std::string::npos) << none.Err();
    EXPECT_EQ(other->WriteCount(), 0u);
}

TEST_F(SelectEndToEnd, VerifyTellsAMatchingUnitAPageThatDiffersAndOneThatStopsAnswering) {
    auto unit = UnitAt(2, "1-3.2", "QV-A");
    auto blank = UnitAt(3, "1-3.3", "QV-B");
    // The update brings unit QV-A to the carried release, so the first verify can match. The trace
    // is then cleared so only verify's requests remain in it.
    Program update({"update", "--serial", "QV-A", "--quiet"});
    ASSERT_EQ(update.ExitCode(), 0) << update.Err();
    unit->ClearTrace();

    Program match({"verify", "--port", "1-3.2"});
    EXPECT_EQ(match.ExitCode(), 0) << match.Err();
    EXPECT_EQ(match.OutLines(),
              std::vector<std::string>{"/dev/hidraw2: matches the carried release; the unit "
                                       "reports V1.15; the 8 trailer pages cannot be checked"});
    // Nothing but the identification and the checksum requests.
    const std::vector<sim::TraceEntry> trace = unit->Trace();
    std::size_t checksumRequests = 0;
    for (const sim::TraceEntry& e : trace) {
        if (e.kind != sim::TraceEntry::Kind::kWrite) continue;
        // Byte 2 of each written report holds the request code. 0xE5 is counted as a checksum
        // request, and one is sent for each of the 83 pages.
        ASSERT_TRUE(e.report[2] == 0xE1 || e.report[2] == 0xE5) << int(e.report[2]);
        checksumRequests += e.report[2] == 0xE5;
    }
    EXPECT_EQ(checksumRequests, 83u);
    EXPECT_TRUE(unit->Violations().empty());

    sim::FaultPlan wrongPage;
    // A single wrong page checksum is enough for verify to exit 5 and list that page alone.
    wrongPage.wrongChecksumPage = 7;
    unit->SetFaultPlan(wrongPage);
    Program differs({"verify", "--all", "--json", "--quiet"});
    EXPECT_EQ(differs.ExitCode(), 5) << differs.Err();
    std::map<std::string, nlohmann::json> results;
    for (const std::string& line : differs.OutLines()) {
        const nlohmann::json event = nlohmann::json::parse(line);
        // Keyed by device, so the checks do not depend on the order in which --all reports the
        // units.
        results[event["device"]] = event;
    }
    ASSERT_EQ(results.size(), 2u) << differs.Out();
    EXPECT_EQ(results["/dev/hidraw2"]["differing_pages"], nlohmann::json::array({7}));
    EXPECT_EQ(results["/dev/hidraw2"]["message"],
              "page 7 differs from the carried release; the unit reports V1.15");
    EXPECT_EQ(results["/dev/hidraw2"]["exit_code"], 5);
    // The blank unit was never updated, so every one of its 83 pages differs and it still reports
    // V1.10.
    EXPECT_EQ(results["/dev/hidraw3"]["differing_pages"].size(), 83u);  // never written
    EXPECT_EQ(results["/dev/hidraw3"]["version"], "V1.10");
    EXPECT_EQ(blank->Violations(), std::vector<std::string>{});

    sim::FaultPlan silent;
    silent.neverAnswer = true;
    unit->SetFaultPlan(silent);
    // A unit that never answers fails identification. Verify then exits 2 and prints the unit's
    // own "Unknown device !" text.
    Program gone({"verify", "--device", "/dev/hidraw2"});
    EXPECT_EQ(gone.ExitCode(), 2);
    EXPECT_NE(gone.Out().find("Unknown device !"), std::string::npos) << gone.Out();

    // Answers the identification, then no more.
    sim::FaultPlan stops;
    stops.silentAnswerAt = 11;
    unit->SetFaultPlan(stops);
    Program stopped({"verify", "--device", "/dev/hidraw2"});
    EXPECT_EQ(stopped.ExitCode(), 2);
    EXPECT_EQ(stopped.OutLines(),
              std::vector<std::string>{
                  "/dev/hidraw2: no answer to the checksum request for page 10; not verified"});
}

TEST_F(SelectEndToEnd, ASerialFromSysfsReachesTheTextOutputAsTextOnlyAndJsonExactly) {
    // hidapi takes ASCII controls from sysfs as they are; the other unit's
    // serial also holds C1 and broken UTF-8, which it may or may not pass.
    const std::string controls = "SN\x1b[2J\x1b]0;owned\x07\x7f";
    // This serial holds ESC, BEL and DEL.
    UnitAt(2, "1-3.2", controls);
    UnitAt(3, "1-3.3", cli::test::kHostileText);

    Program list({"list"});
    EXPECT_EQ(list.ExitCode(), 0) << list.Err();
    EXPECT_TRUE(cli::test::OnlyText(list.Out() + list.Err()));
    EXPECT_NE(list.Out().find(" SN?[2J?]0;owned?? "), std::string::npos) << list.Out();
    Program json({"list", "--json"});
    // JSON output keeps the serial's exact bytes.
    EXPECT_EQ(nlohmann::json::parse(json.Out())[0]["serial"], controls) << json.Out();

    // The serial picks its unit, and a serial the user gave shows as text
    // only where it picks none.
    Program verify({"verify", "--serial", controls});
    // Selecting by the raw serial still finds its unit. Verify exits 5 because that unit never got
    // the release.
    EXPECT_EQ(verify.ExitCode(), 5) << verify.Err();  // it never had the release
    Program none({"update", "--serial", cli::test::kHostileText + "x"});
    EXPECT_EQ(none.ExitCode(), 2) << none.Err();
    for (Program* run : {&verify, &none}) {
        EXPECT_TRUE(cli::test::OnlyText(run->Out() + run->Err()));
    }
    // A serial that matches nothing is echoed in the error with its unprintable bytes replaced by
    // '?', followed by the appended "x".
    EXPECT_NE(none.Err().find("SN?[2J?]0;owned??31m???????x"), std::string::npos) << none.Err();
}

}  // namespace
}  // namespace qv::e2e
