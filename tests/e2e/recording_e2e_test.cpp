// --record through the real stack: the program's recording of a unit served
// as a hidraw node, played back by the program to the same end; and what a
// recording holds when the program is killed in the middle of an update.
//
// With QV_REMAKE_RECORDINGS=DIR set, the recording of the short answer is
// also kept as DIR/hidraw-short-answer.jsonl, the repository's recording of
// this stack.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/replay_bus.h"
#include "tests/e2e/cli_program.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scratch_dir.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        m_scratch.emplace("qv-e2e-recording-");
        m_dir = m_scratch->Path();
    }
    void TearDown() override { m_scratch.reset(); }
    std::string File(const std::string& name) const { return (m_dir / name).string(); }

    std::shared_ptr<sim::SimulatedUnit> Unit(int node, const sim::FaultPlan& faults = {}) {
        auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
        unit->SetVersionAfterUpdate(0x0115);
        unit->SetFaultPlan(faults);
        AddUnit(node, unit);
        return unit;
    }
    static sim::Recording Load(const std::string& file) {
        std::string why;
        std::optional<sim::Recording> recording = sim::LoadRecording(file, why);
        EXPECT_TRUE(recording) << file << ": " << why;
        return recording ? *recording : sim::Recording{};
    }

    std::optional<qv::test::ScratchDir> m_scratch;
    fs::path m_dir;
};

// An update recorded on the hidraw node, played back without it, ends the
// same: the same lines on stdout, the same code, and the end it recorded.
TEST_F(RecordingEndToEnd, WhatIsRecordedOnTheNodePlaysBackToTheSameEnd) {
    // The page-0 checksum answer cut short: hidraw passes the short
    // transfer on, and the recording says how short.
    const struct {
        std::string name;
        sim::FaultPlan faults;
        int exitCode;
    } cases[] = {{"updated", {}, 0},
                 {"hidraw-short-answer", {.shortAnswerAt = 4, .shortAnswerLength = 8}, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) {
            rig.reset();  // a fresh set of nodes for each
            rig = std::make_unique<HidrawRig>();
            ASSERT_TRUE(rig->Error().empty()) << rig->Error();
        }
        Unit(2, c.faults);
        const std::string file = File(c.name + ".jsonl");
        Program recorded({"update", "--record", file});
        ASSERT_EQ(recorded.ExitCode(), c.exitCode) << recorded.Err();
        const sim::Recording recording = Load(file);
        EXPECT_EQ(recording.unit.path, "/dev/hidraw2");
        EXPECT_EQ(recording.unit.port, HidrawRig::DefaultPort(2));
        EXPECT_EQ(recording.unit.serial, HidrawRig::DefaultSerial(2));
        if (c.exitCode != 0) {
            const auto& last = recording.exchanges.back();
            EXPECT_EQ(last.shortLength, 8u) << "line " << last.line;
        }
        Program replayed({"--replay", file, "--replay-fast", "update"});
        EXPECT_EQ(replayed.ExitCode(), c.exitCode) << replayed.Err();
        EXPECT_EQ(replayed.OutLines(), recorded.OutLines());
        // Nothing said of the replay but that it ended as recorded.
        EXPECT_NE(replayed.Err().find("replay: ended as recorded"), std::string::npos)
            << replayed.Err();
        EXPECT_EQ(replayed.Err().find("warning"), std::string::npos) << replayed.Err();
        EXPECT_EQ(replayed.ExitCode(), c.exitCode);

        if (const char* keep = std::getenv("QV_REMAKE_RECORDINGS"); keep && c.exitCode != 0) {
            fs::copy_file(file, fs::path(keep) / (c.name + ".jsonl"),
                          fs::copy_options::overwrite_existing);
        }
    }
}

// Killed outright in the middle of an update, the program leaves a file
// of whole lines that holds the exchanges in the order the unit took them,
// up to the last one its writer thread got to. That thread may lag behind
// the unit on a busy machine (the unit is never made to wait for the file),
// so how many of the last exchanges are missing is not fixed.
TEST_F(RecordingEndToEnd, AKilledProgramLeavesWholeLinesInTheOrderTheUnitTookThem) {
    auto unit = Unit(2);
    unit->SetFrameTiming(true);  // over a second: time to kill it mid-update
    const std::string file = File("killed.jsonl");
    Program update({"update", "--record", file});
    const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
    while (unit->WriteCount() < 300 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    update.Signal(SIGKILL);
    const int status = update.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::vector<sim::TraceEntry> trace = unit->Trace();

    const sim::Recording recording = Load(file);
    EXPECT_EQ(recording.cutAtLine, 0u) << "a line cut off in its middle";
    std::vector<HidReport> writes;
    for (const sim::RecordedExchange& e : recording.exchanges) {
        if (e.kind == sim::RecordedExchange::Kind::kWrite) writes.push_back(e.report);
    }
    std::vector<HidReport> taken;
    for (const sim::TraceEntry& e : trace) {
        if (e.kind == sim::TraceEntry::Kind::kWrite) taken.push_back(e.report);
    }
    ASSERT_LE(writes.size(), taken.size());
    for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i], taken[i]) << "write " << i;
}

}  // namespace
}  // namespace qv::e2e
