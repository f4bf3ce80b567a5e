/*
 * Runs the list, update and verify commands end to end on a simulated HID bus and checks their
 * exit codes, what they report and what reached each simulated unit. Bench builds the bus with two
 * decoy nodes and then units on chosen hidraw nodes, and gives each command an Environment of that
 * bus and a RecordingReport whose members the tests read afterwards. Writes counts what a command
 * sent from a unit's trace, while KeptTheProtocol and UpdatedCleanly judge the whole trace. Tests
 * that replace waitForBus decide what happens at each wait of --wait, and the death tests run a
 * command in a child process to see how a signal ends it.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/async_report.h"
#include "cli/output_choice.h"
#include "cli/verify.h"
#include "device/device_link.h"
#include "device/hid_report.h"
#include "device/stoppable_sleep.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/support/looks_real_bus.h"
#include "tests/support/unit_verdict.h"
#include "update/firmware_release.h"
#include "update/release_guard.h"
#include "update/termination_hold.h"
#include "update/update_procedure.h"

namespace qv::cli {
namespace {

using sim::SimBus;
using sim::SimulatedUnit;
using test::KeptTheProtocol;
using test::UpdatedCleanly;

// Remembers everything a command told its user.
class RecordingReport : public Report {
public:
    // Expected units are not recorded; the tests look only at what was found, shown and decided.
    void Expect(const std::vector<std::string>&) override {}
    // The per-unit callbacks take m_mutex because --all updates several units at once and their
    // reports can come together; List, Notice, Warning and Finish are recorded without the lock.
    void UnitFound(const std::string& device, std::uint16_t) override {
        std::lock_guard lock(m_mutex);
        found.push_back(device);
    }
    void Progress(const std::string& device, int done, int) override {
        std::lock_guard lock(m_mutex);
        // Only the latest done count per device is kept; the total is dropped.
        lastProgress[device] = done;
    }
    void Result(const UnitOutcome& outcome) override {
        std::lock_guard lock(m_mutex);
        results.push_back(outcome);
    }
    // Counted rather than flagged, so a test can check that one whole run finished exactly once.
    void Finish() override { ++finished; }
    void List(const std::vector<ListedUnit>& units) override { listed = units; }
    void Notice(const std::string& text, int exitCode) override {
        notices.push_back(text + " (" + std::to_string(exitCode) + ")");
    }
    void Warning(const std::string& text) override { notices.push_back("warning: " + text); }

    // Returns the first outcome recorded for the device, or nullptr if there is none; the pointer
    // points into results and is invalid once results grows.
    const UnitOutcome* ResultOf(const std::string& device) const {
        for (const UnitOutcome& o : results) {
            if (o.device == device) return &o;
        }
        return nullptr;
    }

    std::mutex m_mutex;
    std::vector<std::string> found;
    std::map<std::string, int> lastProgress;
    std::vector<UnitOutcome> results;
    int finished = 0;
    std::vector<ListedUnit> listed;
    std::vector<std::string> notices;
};

// Counts the write entries in the unit's trace; a code of 0 counts every write, any other code
// only writes whose report carries that command code, so 0 cannot be counted on its own.
std::size_t Writes(const SimulatedUnit& unit, std::uint8_t code = 0) {
    std::size_t n = 0;
    for (const sim::TraceEntry& e : unit.Trace()) {
        if (e.kind != sim::TraceEntry::Kind::kWrite) continue;
        if (code == 0 || CommandCodeOf(e.report) == code) ++n;
    }
    return n;
}

// A bus of the test's making: decoys first, then units on chosen nodes.
struct Bench {
    // Shared so that the Environment and a second DeviceLink can use the same bus.
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    RecordingReport report;

    // The two decoys take hidraw0 and hidraw1 in every bench; the list test checks that neither is
    // ever opened.
    Bench() {
        bus->Add("/dev/hidraw0", 0x046D, 0xC52B);
        bus->Add("/dev/hidraw1", 0x0079, 0x0006);
    }
    // Each unit reports 0x0115 once updated, which is the Release line that kOk expects.
    std::shared_ptr<SimulatedUnit> Unit(int node, std::uint16_t type = 0x002C,
                                        std::uint16_t version = 0x0110) {
        auto unit = std::make_shared<SimulatedUnit>(type, version);
        unit->SetVersionAfterUpdate(0x0115);
        bus->Add("/dev/hidraw" + std::to_string(node), 0x0079, 0x1836, unit);
        return unit;
    }
    // Built fresh on each call: it holds the bus pointer and refers to this bench's report.
    Environment Env() { return Environment{bus, report}; }
    // Forces the update command, so callers set only the selection flags.
    int Update(Options options) {
        options.command = Options::Command::kUpdate;
        return RunUpdate(Env(), options);
    }
};

// The full message of a clean update; its release matches the version that Unit sets for after the
// update.
const std::string kOk = "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115";

TEST(ListCommand, ShowsEveryUnitInterfaceAndOpensNoOther) {
    Bench b;
    // Version 0x0110 is below the release's 0x0115, so this is the one unit listed as updatable.
    auto older = b.Unit(2);
    // Version 0x0116 is above the release, so it is identified but refused.
    auto newer = b.Unit(3, 0x002C, 0x0116);
    // Type 0x002D is not identified, yet its type and version are still listed.
    auto stranger = b.Unit(5, 0x002D, 0x0A03);
    b.Unit(6);
    // The unit on node 6 is still listed as the fourth entry, unopened and refused.
    b.bus->SetOpenFails("/dev/hidraw6", true);  // a node the user may not open
    // Listing ends with the success code even when some units cannot be updated or opened.
    EXPECT_EQ(RunList(b.Env()), kExitUpdated);
    ASSERT_EQ(b.report.listed.size(), 4u);
    EXPECT_FALSE(b.report.listed[3].opened);
    EXPECT_TRUE(b.report.listed[3].updateRefused);
    // Entries follow node order: 2, 3, 5, 6.
    const ListedUnit& a = b.report.listed[0];
    EXPECT_EQ(a.device, "/dev/hidraw2");
    EXPECT_TRUE(a.identified);
    EXPECT_EQ(a.version, 0x0110);
    EXPECT_FALSE(a.updateRefused);
    const ListedUnit& n = b.report.listed[1];
    EXPECT_TRUE(n.identified);
    EXPECT_EQ(n.version, 0x0116);
    EXPECT_TRUE(n.updateRefused);
    const ListedUnit& s = b.report.listed[2];
    EXPECT_FALSE(s.identified);
    EXPECT_EQ(s.type, 0x002D);
    EXPECT_EQ(s.version, 0x0A03);
    EXPECT_TRUE(s.updateRefused);
    // The decoys are never opened.
    EXPECT_EQ(b.bus->OpenCount("/dev/hidraw0"), 0u);
    EXPECT_EQ(b.bus->OpenCount("/dev/hidraw1"), 0u);
    // Listing asks; it writes nothing else.
    for (const auto& unit : {older, newer, stranger}) {
        // Every write the list command sent to a unit was a CMD_READ_INFO request.
        EXPECT_EQ(Writes(*unit), Writes(*unit, CMD_READ_INFO));
        EXPECT_TRUE(KeptTheProtocol(*unit));
    }
}

// Flushes, rewinds and reads the whole temporary file, so each call returns everything written so
// far; the loop ends when fread returns 0.
std::string TextOf(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) text.append(buf, n);
    return text;
}

TEST(ListCommand, NoUnitIsOneEmptyListSaidOnceAndCodeTwo) {
    struct Case {
        bool json;
        std::string out, err;
    };
    // With no unit, JSON prints an empty array on stdout and nothing on stderr, and text prints
    // one line on stderr only.
    for (const Case& c :
         {Case{true, "[]\n", ""}, Case{false, "", "quorvel-update-cli: no Quorvel unit found\n"}}) {
        SCOPED_TRACE(c.json ? "json" : "text");
        Bench b;  // only the decoys
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        // The report writes into the two temporary files, which are read back after the command
        // returns.
        const auto report = MakeReport({.json = c.json}, out, err);
        // RunList is called without Options, so nothing narrows the selection.
        EXPECT_EQ(RunList({b.bus, *report}), kExitNoUnit);
        EXPECT_EQ(TextOf(out), c.out);
        EXPECT_EQ(TextOf(err), c.err);
        std::fclose(out);
        std::fclose(err);
    }
}

// Units are plugged in, none where the selection looks: said with the
// selection, and nothing is written.
TEST(Commands, ASelectionThatMatchesNothingIsSaidWithTheSelection) {
    using C = Options::Command;
    struct Case {
        C command;
        bool json;
        std::string port, serial;
        std::string out, err;
    };
    // A verify that finds no unit writes its line to out under the name "-", while list and update
    // write to err; JSON list writes only the empty array.
    const Case cases[] = {
        {C::kList, false, "1-9", "", "", "quorvel-update-cli: no Quorvel unit at port 1-9\n"},
        {C::kList, false, "", "QV9", "", "quorvel-update-cli: no Quorvel unit with serial QV9\n"},
        {C::kList, true, "1-9", "", "[]\n", ""},
        {C::kUpdate, false, "1-2.*", "", "", "quorvel-update-cli: no Quorvel unit at port 1-2.*\n"},
        {C::kUpdate, false, "1-2", "QV9", "",
         "quorvel-update-cli: no Quorvel unit at port 1-2 with serial QV9\n"},
        {C::kVerify, false, "1-9", "", "-: no Quorvel unit at port 1-9\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.command)) + " " + c.port + " " + c.serial);
        Bench b;
        auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
        // The only unit sits at port 1-2 with serial QV2: "1-2.*" does not select it, and port and
        // serial must both match, so 1-2 together with QV9 finds nothing.
        b.bus->Add("/dev/hidraw2", 0x0079, 0x1836, unit, "1-2", "QV2");
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const auto report = MakeReport({.json = c.json}, out, err);
        Options o;
        o.command = c.command;
        o.json = c.json;
        o.port = c.port;
        o.serial = c.serial;
        const Environment env{b.bus, *report};
        // Each command is run through its own entry point on the same environment.
        const int code = c.command == C::kList     ? RunList(env, o)
                         : c.command == C::kVerify ? RunVerify(env, o)
                                                   : RunUpdate(env, o);
        EXPECT_EQ(code, kExitNoUnit);
        EXPECT_EQ(TextOf(out), c.out);
        EXPECT_EQ(TextOf(err), c.err);
        // Not even an identification request reached the unit.
        EXPECT_EQ(unit->WriteCount(), 0u);
        std::fclose(out);
        std::fclose(err);
    }
}

TEST(UpdateCommand, WritesTheFirstUnitOrTheNamedOneAndNoOther) {
    struct Case {
        const char* what;
        std::string device;
        int updated;  // index of the unit that gets the release
    };
    // With no --device the first unit (node 4) is updated; with --device the named one (node 7)
    // is.
    for (const Case& c : {Case{"the first unit", "", 0}, Case{"--device", "/dev/hidraw7", 1}}) {
        SCOPED_TRACE(c.what);
        Bench b;
        const std::shared_ptr<SimulatedUnit> units[] = {b.Unit(4), b.Unit(7)};
        Options o;
        o.device = c.device;
        EXPECT_EQ(b.Update(o), kExitUpdated);
        const auto& winner = units[c.updated];
        const auto& other = units[1 - c.updated];
        // One identification write and then 987 update writes reached the chosen unit.
        EXPECT_EQ(Writes(*winner), 1u + 987u);  // identification, then the update
        EXPECT_TRUE(UpdatedCleanly(*winner));
        // The other unit got no write at all, not even an identification request.
        EXPECT_EQ(Writes(*other), 0u);
        ASSERT_EQ(b.report.results.size(), 1u);
        EXPECT_EQ(b.report.results[0].device, c.updated == 0 ? "/dev/hidraw4" : "/dev/hidraw7");
        EXPECT_EQ(b.report.results[0].message, kOk);
        EXPECT_EQ(b.report.results[0].checksum, 0x003B3009u);
        EXPECT_EQ(b.report.results[0].version, 0x0115);
    }
}

TEST(UpdateCommand, EndsWithTheCodeOfHowItEnded) {
    struct Case {
        const char* what;
        std::uint16_t type, version;
        bool allowOlder;
        sim::FaultPlan plan;
        int code;
        std::string message;
    };
    // Fault indexes count writes from 0, identification being write 0, so failWriteAt = 1 is the
    // first request after it; vanishAtWrite = 2 + 10 * 11 + 3 = 115, which the case names as a
    // point during page 10.
    const Case cases[] = {
        {"newer unit",
         0x002C,
         0x0116,
         false,
         {},
         kExitRefused,
         "Device version is higher than File version\nCan't be Updated!"},
        {"newer unit, --allow-older", 0x002C, 0x0116, true, {}, kExitUpdated, kOk},
        {"not a Quorvel unit", 0x002D, 0x0110, false, {}, kExitRefused, "Unknown device !"},
        {"vanishes during page 10",
         0x002C,
         0x0110,
         false,
         {.vanishAtWrite = 2 + 10 * 11 + 3},
         kExitFailed,
         "Device Rom Update error!"},
        {"gone before the first request",
         0x002C,
         0x0110,
         false,
         {.failWriteAt = 1},
         kExitNoUnit,
         "Device version Read Error!"},
        // Identification itself unanswered: a unit that could not be
        // reached, not a refusal.
        {"no answer to identification",
         0x002C,
         0x0110,
         false,
         {.failReadAt = 0},
         kExitNoUnit,
         "Unknown device !"},
        {"gone at identification",
         0x002C,
         0x0110,
         false,
         {.failWriteAt = 0},
         kExitNoUnit,
         "Unknown device !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        auto unit = b.Unit(2, c.type, c.version);
        // An empty plan leaves the unit fault-free.
        unit->SetFaultPlan(c.plan);
        Options o;
        o.allowOlder = c.allowOlder;
        EXPECT_EQ(b.Update(o), c.code);
        ASSERT_EQ(b.report.results.size(), 1u);
        EXPECT_EQ(b.report.results[0].exitCode, c.code);
        EXPECT_EQ(b.report.results[0].message, c.message);
        // Refusing, or losing the unit before writing, sends no erase.
        if (c.code == kExitRefused || c.code == kExitNoUnit) {
            EXPECT_EQ(Writes(*unit, CMD_ERASE_PAGE), 0u) << "erased though refused";
        }
        if (c.code == kExitUpdated) {
            EXPECT_TRUE(UpdatedCleanly(*unit));
        } else {
            // A failed or refused unit still saw only well-formed exchanges.
            EXPECT_TRUE(KeptTheProtocol(*unit));
        }
    }
}

TEST(UpdateCommand, AllUpdatesEveryUnitAtOnceAndOneLossLeavesTheOthersAlone) {
    Bench b;
    auto first = b.Unit(2);
    auto lost = b.Unit(3);
    auto third = b.Unit(6);
    auto stranger = b.Unit(8, 0x002D, 0x0100);
    // Frame timing lets first report afterwards whether its exchange was interleaved.
    for (const auto& u : {first, lost, third}) u->SetFrameTiming(true);
    // 2 + 40 * 11 + 3 = 445 writes, which the comment places in a chunk of page 40.
    lost->SetFaultPlan({.vanishAtWrite = 2 + 40 * 11 + 3});  // a chunk of page 40
    Options o;
    o.all = true;
    // The lost unit's failure decides the overall code, even though two units ended OK.
    EXPECT_EQ(b.Update(o), kExitFailed);
    ASSERT_EQ(b.report.results.size(), 4u);
    EXPECT_EQ(b.report.ResultOf("/dev/hidraw2")->message, kOk);
    EXPECT_EQ(b.report.ResultOf("/dev/hidraw6")->message, kOk);
    EXPECT_EQ(b.report.ResultOf("/dev/hidraw3")->message, "Device Rom Update error!");
    EXPECT_EQ(b.report.ResultOf("/dev/hidraw3")->exitCode, kExitFailed);
    // Not a unit: told, never written, and it does not decide the code.
    EXPECT_EQ(b.report.ResultOf("/dev/hidraw8")->message, "Unknown device !");
    EXPECT_EQ(Writes(*stranger, CMD_ERASE_PAGE), 0u);
    EXPECT_FALSE(first->SawInterleave());
    EXPECT_TRUE(UpdatedCleanly(*first));
    EXPECT_TRUE(UpdatedCleanly(*third));
    EXPECT_TRUE(KeptTheProtocol(*lost));
    EXPECT_TRUE(KeptTheProtocol(*stranger));
    // Finish comes once for the whole --all run, not once per unit.
    EXPECT_EQ(b.report.finished, 1);
}

TEST(UpdateCommand, AllCountsAUnitThatDidNotAnswerItsIdentification) {
    Bench b;
    auto fine = b.Unit(2);
    auto silent = b.Unit(3);
    // failReadAt = 0 leaves the identification request unanswered.
    silent->SetFaultPlan({.failReadAt = 0});
    Options o;
    o.all = true;
    // Unlike a device of another type, a unit that did not answer its identification counts as one
    // of ours left unupdated, so the overall code is kExitNoUnit although the other unit was
    // updated.
    EXPECT_EQ(b.Update(o), kExitNoUnit) << "a unit of ours went unupdated";
    EXPECT_TRUE(UpdatedCleanly(*fine));
    EXPECT_EQ(Writes(*silent, CMD_ERASE_PAGE), 0u);
    EXPECT_EQ(b.report.ResultOf("/dev/hidraw3")->exitCode, kExitNoUnit);
}

// `update --all --wait` on the bench's bus, with `atWait(n)` run at the n-th
// wait (from 1): the bus walk sees units come, and every other wait ends at
// once, as on an arrival heard (udev's), while the others pass a little real
// time, so that the settling can end.
int UpdateAllWaiting(Bench& b, const std::function<void(int)>& atWait) {
    Environment env = b.Env();
    int calls = 0;
    // Waits are counted from 1: odd waits return at once, even waits sleep 20 ms of real time so
    // that a settling period measured in real time can run out.
    env.waitForBus = [&](std::chrono::milliseconds, qv::StopToken) {
        atWait(++calls);
        if (calls % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    Options o;
    o.command = Options::Command::kUpdate;
    o.all = true;
    // The 30 s limit is never reached here; the lambda sets the pace.
    o.wait = std::chrono::seconds(30);
    return RunUpdate(env, o);
}

TEST(UpdateCommand, AllWaitTakesAWholeTrayAndNothingWhenItWentAgain) {
    {
        SCOPED_TRACE("a tray that comes in over a moment");
        Bench b;
        std::vector<std::shared_ptr<SimulatedUnit>> tray = {b.Unit(2), b.Unit(3), b.Unit(4)};
        for (const auto& u : tray) u->Unplug();
        EXPECT_EQ(UpdateAllWaiting(b,
                                   [&](int call) {
                                       // Units arrive at waits 1, 3 and 12, so the command has to
                                       // keep waiting after a wake-up that brings nothing and
                                       // after the first units to take the late third one.
                                       if (call == 1) tray[0]->Plug();
                                       // after a wake-up that brought nothing
                                       if (call == 3) tray[1]->Plug();
                                       if (call == 12) tray[2]->Plug();
                                   }),
                  kExitUpdated);
        for (const auto& u : tray) EXPECT_TRUE(UpdatedCleanly(*u));
        // One result per tray unit, and none for the decoys.
        EXPECT_EQ(b.report.results.size(), 3u);
    }
    {
        SCOPED_TRACE("a unit that came and went again");
        Bench b;
        auto unit = b.Unit(2);
        unit->Unplug();
        EXPECT_EQ(UpdateAllWaiting(b,
                                   [&](int call) {
                                       // Plugged in at the first wait and gone at the second, so
                                       // nothing remains to update when the wait settles.
                                       if (call == 1) unit->Plug();
                                       if (call == 2) unit->Unplug();
                                   }),
                  kExitNoUnit);
        // No unit result is reported: the one notice and code 2 say that nothing was found within
        // the wait.
        EXPECT_TRUE(b.report.results.empty());
        ASSERT_EQ(b.report.notices.size(), 1u);
        EXPECT_EQ(b.report.notices[0], "no Quorvel unit found within the wait (2)");
    }
}

TEST(UpdateCommand, WaitsUntilTheUnitIsThereAndCanBeOpened) {
    struct Case {
        const char* what;
        // denied makes the node visible but unopenable until readyAtWait; otherwise the unit is
        // unplugged until then.
        bool denied;  // listed, but no access yet; else not plugged in yet
        int readyAtWait;
    };
    // A node is listed before udev's rules have given the user access to it.
    for (const Case& c : {Case{"plugged in after it started", false, 3},
                          Case{"listed before udev gave access", true, 2}}) {
        SCOPED_TRACE(c.what);
        Bench b;
        auto unit = b.Unit(2);
        if (c.denied) {
            b.bus->SetOpenFails("/dev/hidraw2", true);
        } else {
            unit->Unplug();
        }
        Environment env = b.Env();
        int waits = 0;
        env.waitForBus = [&](std::chrono::milliseconds, qv::StopToken) {
            // Only the readyAtWait-th wait changes the bus; every other wait returns at once.
            if (++waits != c.readyAtWait) return;
            if (c.denied) {
                b.bus->SetOpenFails("/dev/hidraw2", false);
            } else {
                unit->Plug();
            }
        };
        Options o;
        o.command = Options::Command::kUpdate;
        o.wait = std::chrono::seconds(30);
        EXPECT_EQ(RunUpdate(env, o), kExitUpdated);
        // The command stops waiting at the first wait after which the unit can be opened and asks
        // for no further wait.
        EXPECT_EQ(waits, c.readyAtWait);
        EXPECT_TRUE(UpdatedCleanly(*unit));
    }
}

TEST(UpdateCommand, AUnitOutOfReachToTheEndOfTheWaitIsToldAsSuch) {
    Bench b;
    b.Unit(2);
    // Opening fails for the whole wait.
    b.bus->SetOpenFails("/dev/hidraw2", true);
    Environment env = b.Env();
    env.waitForBus = [](std::chrono::milliseconds d, qv::StopToken) {
        // Sleeping 1/20 of each requested wait lets the 1 s limit pass in real time.
        std::this_thread::sleep_for(d / 20);  // the wait, sped up
    };
    Options o;
    o.command = Options::Command::kUpdate;
    o.wait = std::chrono::seconds(1);
    EXPECT_EQ(RunUpdate(env, o), kExitNoUnit);
    ASSERT_EQ(b.report.results.size(), 1u);
    // The open failure, not a generic no-unit line, is what the unit's result says.
    EXPECT_EQ(b.report.results[0].message,
              "cannot open /dev/hidraw2: no access to it (see the README on access to the unit)");
}

// A unit another program holds open (the window showing it, a second
// command line) is left alone: listed as in use, refused by name or as the
// first unit with nothing written, and skipped by --all, which updates the
// others.
TEST(Commands, AUnitAnotherProgramHoldsIsLeftAlone) {
    struct Case {
        const char* what;
        Options::Command command;
        std::string device;
        bool all;
        int code;
    };
    // Listing still succeeds with the held unit; every update selection that reaches the held unit
    // ends refused, --all included.
    const Case cases[] = {
        {"list", Options::Command::kList, "", false, kExitUpdated},
        {"update, the first unit", Options::Command::kUpdate, "", false, kExitRefused},
        {"update --device", Options::Command::kUpdate, "/dev/hidraw2", false, kExitRefused},
        {"update --all", Options::Command::kUpdate, "", true, kExitRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        auto held = b.Unit(2);
        std::shared_ptr<SimulatedUnit> free;
        // A free unit is added only for list and --all, so single-unit updates meet just the held
        // one.
        if (c.all || c.command == Options::Command::kList) free = b.Unit(3);
        // A second link on the same bus takes the lock and opens hidraw2, standing in for another
        // program.
        DeviceLink otherProgram(b.bus);
        auto otherLock = otherProgram.Acquire();
        ASSERT_EQ(otherProgram.FindDeviceAt("/dev/hidraw2"), 1);
        // Clears what the other link's own opening left in the trace, so the check below sees only
        // the command's writes.
        held->ClearTrace();

        Options o;
        o.command = c.command;
        o.device = c.device;
        o.all = c.all;
        const int code =
            c.command == Options::Command::kList ? RunList(b.Env()) : RunUpdate(b.Env(), o);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(held->WriteCount(), 0u) << "nothing of ours reached the held unit";
        if (c.command == Options::Command::kList) {
            ASSERT_EQ(b.report.listed.size(), 2u);
            EXPECT_FALSE(b.report.listed[0].opened);
            EXPECT_EQ(b.report.listed[0].why, "in use by another program");
            EXPECT_TRUE(b.report.listed[1].identified);
            // Listing records no per-unit results, so the checks below do not apply.
            continue;
        }
        const UnitOutcome* out = b.report.ResultOf("/dev/hidraw2");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->exitCode, kExitRefused);
        EXPECT_EQ(out->message, "cannot open /dev/hidraw2: in use by another program");
        // Under --all the free unit is still updated, even though the overall code is
        // kExitRefused.
        if (free) {
            const UnitOutcome* other = b.report.ResultOf("/dev/hidraw3");
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(other->message, kOk);
        }
    }
}

// Something inside one unit's update throws (here the report, as an
// allocation might): that unit ends with a message and its code, and the
// others are written to their end; the program is not taken down.
TEST(UpdateCommand, AnErrorInsideOneUnitsUpdateEndsThatUnitOnly) {
    class ThrowingReport final : public RecordingReport {
    public:
        void Progress(const std::string& device, int done, int total) override {
            // Throws only for hidraw2 and only at progress 10, after writing has begun.
            if (device == "/dev/hidraw2" && done == 10) throw std::runtime_error("out of memory");
            RecordingReport::Progress(device, done, total);
        }
    };
    Bench b;
    b.Unit(2);
    auto other = b.Unit(3);
    ThrowingReport report;
    Options o;
    o.command = Options::Command::kUpdate;
    o.all = true;
    // The throw ends as kExitFailed for the run instead of escaping RunUpdate.
    EXPECT_EQ(RunUpdate(Environment{b.bus, report}, o), kExitFailed);
    const UnitOutcome* broken = report.ResultOf("/dev/hidraw2");
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->exitCode, kExitFailed);
    // The message carries the exception's text and says that the unit is partly written.
    EXPECT_EQ(broken->message,
              "Internal error (out of memory) after writing began: the unit is partly written; "
              "update it again");
    const UnitOutcome* done = report.ResultOf("/dev/hidraw3");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->message, kOk);
    // The other unit was written through page 82 even though hidraw2 failed.
    EXPECT_TRUE(other->PageCommitted(82));
}

#ifndef _WIN32
// --wait waits for a unit that never comes; a Ctrl+C arrives.
[[noreturn]] void InterruptTheWait() {
    Bench b;
    ReportStyle style;
    style.json = true;
    // Both streams go to stderr, which the death test matches against its pattern.
    const std::unique_ptr<Report> json = MakeReport(style, stderr, stderr);
    Environment env{b.bus, *json};
    env.waitForBus = [](std::chrono::milliseconds d, qv::StopToken stop) {
        // The static flag raises SIGINT at the first wait only; later waits sleep through SleepFor
        // with the stop token, so a stop request can cut them short.
        static bool raised = false;
        if (!std::exchange(raised, true)) std::raise(SIGINT);
        SleepFor(d, std::move(stop));
    };
    Options o;
    o.command = Options::Command::kUpdate;
    o.wait = std::chrono::seconds(30);
    // The test expects SIGINT to end the child, so exit(0) is reached only if the held signal
    // never ends it.
    RunUpdate(env, o);
    std::exit(0);
}

// The unit is found and identified; a kill arrives before its first erase.
[[noreturn]] void InterruptBeforeTheFirstErase() {
    class RaisingReport final : public RecordingReport {
    public:
        void Progress(const std::string& device, int done, int total) override {
            // Progress 0 comes after identification and, as the test expects, before any erase.
            if (done == 0) std::raise(SIGTERM);
            RecordingReport::Progress(device, done, total);
        }
    };
    Bench b;
    auto unit = b.Unit(2);
    RaisingReport report;
    Options o;
    o.command = Options::Command::kUpdate;
    const auto tell = [&] {
        for (const UnitOutcome& r : report.results)
            std::fprintf(stderr, "%s %d %s\n", r.device.c_str(), r.exitCode, r.message.c_str());
        std::fprintf(stderr, "erases %zu\n", Writes(*unit, CMD_ERASE_PAGE));
    };
    // The probe is given a captureless lambda, so the capturing tell is reached through this
    // static function object.
    static std::function<void()> atRelease;
    atRelease = tell;
    // Prints the results and the erase count when the hold's release probe runs, so they are
    // written before the held SIGTERM ends the child.
    TerminationHold::s_releaseEndProbe = [] { atRelease(); };
    RunUpdate(Environment{b.bus, report}, o);
    std::exit(0);
}

// A Ctrl+C (or a hang-up, a kill) before anything is written ends the
// command with nothing more written and says so (an error while waiting;
// the unit's result once it was found); the program then ends by the signal.
TEST(UpdateCommandDeathTest, ASignalBeforeTheFirstEraseEndsTheCommandWithNothingWritten) {
    // The threadsafe style runs the test binary again for each child, so the child does not
    // inherit the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 130 is 128 + SIGINT (2), the shell's code for a command ended by that signal.
    EXPECT_EXIT(InterruptTheWait(), ::testing::KilledBySignal(SIGINT),
                "^\\{\"event\":\"error\",\"exit_code\":130,\"message\":\"interrupted while "
                "waiting for a unit; nothing was written\"\\}\n$");
    // 143 is 128 + SIGTERM (15); the unit's result is the interrupted text and no erase was sent.
    EXPECT_EXIT(InterruptBeforeTheFirstErase(), ::testing::KilledBySignal(SIGTERM),
                std::string("^/dev/hidraw2 143 ") + kInterruptedText + "\nerases 0\n$");
}

// A signal the program was started with ignored (nohup, a script's `&`)
// comes while --wait waits, and again mid-update: it ends no wait, cancels
// no unit and is not told; the command ends as it would have without it.
[[noreturn]] void UpdateWithIgnoredSignals(int signal) {
    class RaisingReport final : public RecordingReport {
    public:
        explicit RaisingReport(int signal) : m_signal(signal) {}
        void Progress(const std::string& device, int done, int total) override {
            // Raised at progress 40, in the middle of the update.
            if (done == 40) std::raise(m_signal);
            RecordingReport::Progress(device, done, total);
        }

    private:
        int m_signal;
    };
    // The signal is ignored before anything else runs, as in a process started that way.
    std::signal(signal, SIG_IGN);
    Bench b;
    auto unit = b.Unit(2);
    unit->Unplug();
    RaisingReport report(signal);
    Environment env{b.bus, report};
    int waits = 0;
    env.waitForBus = [&](std::chrono::milliseconds, qv::StopToken stop) {
        if (++waits == 1) std::raise(signal);
        // The unit is plugged in only if no stop was requested, so a wait wrongly stopped by the
        // ignored signal would never see it.
        if (waits == 2 && !stop.stop_requested()) unit->Plug();
    };
    Options o;
    o.command = Options::Command::kUpdate;
    o.wait = std::chrono::seconds(30);
    const int code = RunUpdate(env, o);
    for (const UnitOutcome& r : report.results)
        std::fprintf(stderr, "%s %d %s\n", r.device.c_str(), r.exitCode,
                     r.message.substr(0, r.message.find('\n')).c_str());
    for (const std::string& n : report.notices) std::fprintf(stderr, "%s\n", n.c_str());
    std::fprintf(stderr, "%s\n", UpdatedCleanly(*unit) ? "release held" : "release not held");
    // Exits with the command's own code, which the test expects to be kExitUpdated.
    std::exit(code);
}

TEST(UpdateCommandDeathTest, ASignalIgnoredFromTheStartStopsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(UpdateWithIgnoredSignals(signal), ::testing::ExitedWithCode(kExitUpdated),
                    "^/dev/hidraw2 0 Update and Verify OK!\nrelease held\n$");
    }
}
#endif

TEST(UpdateCommand, NoUnitEndsWithCodeTwo) {
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "after waiting" : "at once");
        Bench b;
        // Type 0x002D makes this device not a unit, and it sits on node 2, not on the requested
        // node 9.
        auto stranger = b.Unit(2, 0x002D);  // only a device that is no unit
        Environment env = b.Env();
        env.waitForBus = [](std::chrono::milliseconds d, qv::StopToken) {
            std::this_thread::sleep_for(d / 20);  // the wait, sped up
        };
        Options o;
        o.command = Options::Command::kUpdate;
        // Node 9 does not exist, so the requested device is never found, whether the command waits
        // or not.
        o.device = "/dev/hidraw9";
        if (wait) o.wait = std::chrono::seconds(1);
        EXPECT_EQ(RunUpdate(env, o), kExitNoUnit);
        ASSERT_EQ(b.report.notices.size(), 1u);
        // The one notice names the requested device.
        EXPECT_NE(b.report.notices[0].find("no Quorvel unit at /dev/hidraw9"), std::string::npos);
        EXPECT_EQ(Writes(*stranger), 0u);
    }
    Bench b;
    b.Unit(2, 0x002D);
    Options all;
    all.all = true;
    // With --all, a bus holding only a device of another type also ends with code 2.
    EXPECT_EQ(b.Update(all), kExitNoUnit) << "--all found no unit to update";
}

TEST(UpdateCommand, TheTestImageNeverGoesToABusThatMayBeRealHardware) {
    // Runs only in builds whose release is the test image.
    if (!kReleaseIsTestImage) GTEST_SKIP() << "this build carries a firmware release";
    // The override variable is cleared so that it cannot allow the image.
    unsetenv(kAllowTestReleaseVariable);
    Bench b;
    auto unit = b.Unit(2);
    // The simulated bus is wrapped so that it is treated as possibly real hardware.
    Environment env{std::make_shared<test::LooksRealBus>(b.bus), b.report};
    Options o;
    o.command = Options::Command::kUpdate;
    EXPECT_EQ(RunUpdate(env, o), kExitRefused);
    ASSERT_EQ(b.report.notices.size(), 1u);
    // The refusal notice carries code 3, kExitRefused.
    EXPECT_EQ(b.report.notices[0], std::string(kTestImageRefusedText) + " (3)");
    // The refusal comes before any node is opened.
    EXPECT_EQ(b.bus->OpenCount("/dev/hidraw2"), 0u) << "the unit was opened";
}

#ifndef _WIN32
// The program's output goes through a writer thread; here one that takes its
// time over every line. A Ctrl+C comes while --wait waits.
[[noreturn]] void InterruptTheWaitWithSlowOutput() {
    class Slow final : public RecordingReport {
    public:
        explicit Slow(std::unique_ptr<Report> next) : m_next(std::move(next)) {}
        void Notice(const std::string& text, int exitCode) override {
            // Each notice is held 200 ms before it is passed on to the JSON report.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            m_next->Notice(text, exitCode);
        }

    private:
        std::unique_ptr<Report> m_next;
    };
    ReportStyle style;
    style.json = true;
    // The output goes through AsyncReport to the slow report, on an empty bus where no unit ever
    // appears.
    AsyncReport output(std::make_unique<Slow>(MakeReport(style, stderr, stderr)));
    Environment env{std::make_shared<SimBus>(), output};
    env.waitForBus = [](std::chrono::milliseconds d, qv::StopToken stop) {
        static bool raised = false;
        if (!std::exchange(raised, true)) std::raise(SIGINT);
        SleepFor(d, std::move(stop));
    };
    Options o;
    o.command = Options::Command::kUpdate;
    o.wait = std::chrono::seconds(30);
    RunUpdate(env, o);
    std::exit(0);
}

// The signal held ends the program once the command returns: what it told
// has been written by then.
TEST(UpdateCommandDeathTest, WhatWasToldIsWrittenBeforeAHeldSignalEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Unlike the earlier pattern this one is not anchored at the start; it only requires the error
    // line to end the output, which shows the slow write completed before SIGINT ended the child.
    EXPECT_EXIT(InterruptTheWaitWithSlowOutput(), ::testing::KilledBySignal(SIGINT),
                "\\{\"event\":\"error\",\"exit_code\":130,\"message\":\"interrupted while "
                "waiting for a unit; nothing was written\"\\}\n$");
}
#endif

}  // namespace
}  // namespace qv::cli
