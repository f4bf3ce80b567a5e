// The command line's --record and --replay, in this process: the recordings
// kept in the repository played back to the end they had, and the ways a
// run can leave a recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/cli/recording_rig.h"
#include "tests/support/scratch_dir.h"
#include "tests/update/update_rig.h"

namespace qv::cli::test {
namespace {

namespace fs = std::filesystem;

std::string RecordingPath(const std::string& name) {
    return std::string(QV_RECORDINGS_DIR) + "/" + name + ".jsonl";
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RecordingCommands : public ::testing::Test {
protected:
    void SetUp() override {
        m_scratch.emplace("qv-cli-recording-");
        m_dir = m_scratch->Path();
    }
    void TearDown() override { m_scratch.reset(); }
    std::string File(const std::string& name) const { return (m_dir / name).string(); }

    // Plays `file` back as the command line's update does with --replay.
    static void Replay(const std::string& file, CommandRun& run, bool fast = true) {
        Options options = UpdateOptions();
        options.replay = file;
        options.replayFast = fast;
        RunCommand(nullptr, options, run);
    }
    // The recording `name` with `edit` applied to its text.
    std::string Edited(const std::string& name, const std::function<void(std::string&)>& edit) {
        std::string text = Slurp(RecordingPath(name));
        edit(text);
        const std::string file = File(name + "-edited.jsonl");
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    std::optional<qv::test::ScratchDir> m_scratch;
    fs::path m_dir;
};

// Each recording ends, played back, as the update it was made of ended: the
// same code, the same message, and every exchange of it played.
TEST_F(RecordingCommands, EachKeptRecordingEndsAsRecorded) {
    for (const RecordedCase& c : RecordedCases()) {
        SCOPED_TRACE(c.name);
        CommandRun replayed;
        Replay(RecordingPath(c.name), replayed);
        EXPECT_EQ(replayed.exitCode, c.exitCode);
        EXPECT_EQ(FirstLine(replayed.report.Message()), c.message);
        EXPECT_TRUE(replayed.report.told.empty()) << replayed.report.told.front();

        // The unit it was made of, with the same faults, ends the same way
        // today, down to the checksum total and the version in the message.
        CommandRun live;
        RunCommand(RecordedUnitBus(c.faults), UpdateOptions(), live);
        EXPECT_EQ(live.exitCode, replayed.exitCode);
        EXPECT_EQ(live.report.Message(), replayed.report.Message());
    }
}

TEST_F(RecordingCommands, AnEditedRequestFailsAtThatWrite) {
    // Page 3's erase carries the page counter 3 in report byte 9; the
    // recording is made to say 4.
    const std::string erase3 = "00a5e35a1c0006000003";
    std::size_t line = 0;
    const std::string file = Edited("updated", [&](std::string& text) {
        const std::size_t at = text.find(erase3);
        ASSERT_NE(at, std::string::npos);
        text[at + erase3.size() - 1] = '4';
        line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
    });
    CommandRun run;
    Replay(file, run);
    // The unit answers no more: the erase's answer, which nothing looks at,
    // is not missed; the page's checksum is.
    EXPECT_EQ(run.exitCode, kExitFailed);
    EXPECT_EQ(run.report.Message(), "Device Checksum Read error!");
    ASSERT_EQ(run.report.told.size(), 1u);
    // The command line's identification comes before the update's writes;
    // the replay counts writes from 1.
    const int write = 1 + qv::test::MainPageWrite(3) + 1;
    EXPECT_EQ(run.report.told.front(),
              "warning: replay: write " + std::to_string(write) + " (line " +
                  std::to_string(line) +
                  " of the recording) differs at byte 9: recorded 0x04, sent 0x03; the "
                  "recorded unit answers no more");
}

TEST_F(RecordingCommands, AnEditedAnswerEndsTheRunThereAndSaysSo) {
    // Page 1's checksum answer, one off.
    const std::string file = Edited("updated", [&](std::string& text) {
        const std::size_t request = text.find("00a5e55a1a0002000001");
        ASSERT_NE(request, std::string::npos);
        const std::size_t answer = text.find("\"report\":\"00a5e55a1a", request + 20);
        ASSERT_NE(answer, std::string::npos);
        char& low = text[answer + 10 + 11];
        low = low == '0' ? '1' : '0';
    });
    CommandRun run;
    Replay(file, run);
    EXPECT_EQ(run.exitCode, kExitFailed);
    EXPECT_EQ(run.report.Message(), "Checksum error!");
    ASSERT_EQ(run.report.told.size(), 1u);
    EXPECT_NE(run.report.told.front().find("replay: the run ended at line "), std::string::npos)
        << run.report.told.front();
}

// What a replay is recorded as is the recording itself, but for the times.
TEST_F(RecordingCommands, AReplayIsRecordedAsTheRecordingWas) {
    for (const char* name : {"updated", "late-answer", "write-fails"}) {
        SCOPED_TRACE(name);
        Options options = UpdateOptions();
        options.replay = RecordingPath(name);
        options.replayFast = true;
        options.record = File(std::string(name) + ".jsonl");
        CommandRun run;
        RunCommand(nullptr, options, run);
        std::string why;
        auto original = sim::LoadRecording(options.replay, why);
        auto again = sim::LoadRecording(options.record, why);
        ASSERT_TRUE(original && again) << why;
        EXPECT_EQ(again->unit.path, original->unit.path);
        ASSERT_EQ(again->exchanges.size(), original->exchanges.size());
        for (std::size_t i = 0; i < again->exchanges.size(); ++i) {
            const sim::RecordedExchange &a = again->exchanges[i], &o = original->exchanges[i];
            EXPECT_EQ(a.kind, o.kind) << "line " << o.line;
            EXPECT_EQ(a.written, o.written) << "line " << o.line;
            EXPECT_EQ(a.result, o.result) << "line " << o.line;
            EXPECT_EQ(a.report, o.report) << "line " << o.line;
        }
    }
}

// A recording that cannot be read, or a file that cannot be recorded into,
// ends the command before any unit is touched.
TEST_F(RecordingCommands, WhatCannotBeReadOrWrittenEndsTheCommandFirst) {
    std::ofstream(File("broken.jsonl")) << "{\"recording\":\"something else\"}\n";
    for (const std::string& file : {File("broken.jsonl"), File("absent.jsonl")}) {
        CommandRun run;
        Replay(file, run);
        EXPECT_EQ(run.exitCode, kExitUsage) << file;
        ASSERT_EQ(run.report.told.size(), 1u);
        EXPECT_EQ(run.report.told.front().rfind("cannot replay " + file + ": ", 0), 0u)
            << run.report.told.front();
    }
    auto bus = RecordedUnitBus({});
    for (const std::string& target : {File("no/such/dir/rec.jsonl"), m_dir.string()}) {
        Options options = UpdateOptions();
        options.record = target;
        CommandRun run;
        RunCommand(bus, options, run);
        EXPECT_EQ(run.exitCode, kExitUsage) << target;
        EXPECT_TRUE(run.report.results.empty());
    }
    Options all = UpdateOptions();
    all.all = true;
    all.record = File("no/such/dir/rec.jsonl");
    CommandRun run;
    RunCommand(bus, all, run);
    EXPECT_EQ(run.exitCode, kExitUsage);
    EXPECT_EQ(bus->OpenCount(kRecordedNode), 0u);
}

// The recording played back is the evidence: no recording goes over it,
// under the name given or as a unit's own file beside it.
TEST_F(RecordingCommands, NoRecordingGoesOverTheReplayedOne) {
    const std::string original = Slurp(RecordingPath("write-fails"));
    const std::string replayed = File("rec-1-2.jsonl");  // the recorded unit's port is 1-2
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "--all" : "one unit");
        std::ofstream(replayed, std::ios::binary) << original;
        Options options = UpdateOptions();
        options.replay = replayed;
        options.replayFast = true;
        options.all = all;
        options.record = all ? File("rec.jsonl") : replayed;
        CommandRun run;
        RunCommand(nullptr, options, run);
        EXPECT_EQ(Slurp(replayed), original);
        ASSERT_FALSE(run.report.told.empty());
        const std::string why = "it is the recording being replayed, which is never written over";
        if (all) {
            EXPECT_EQ(run.report.told.back(),
                      "warning: the recording is incomplete: " + replayed + ": " + why);
        } else {
            EXPECT_EQ(run.exitCode, kExitUsage);
            EXPECT_EQ(run.report.told.front(), "cannot record into " + replayed + ": " + why);
        }
    }
}

TEST_F(RecordingCommands, ListAndAllRecordEachUnitApart) {
    auto bus = std::make_shared<sim::SimBus>();
    bus->Add("/dev/hidraw3", kTargetVendorId, kTargetProductId,
             std::make_shared<sim::SimulatedUnit>(kRecordedType, kRecordedVersion), "1-4");
    bus->Add("/dev/hidraw7", kTargetVendorId, kTargetProductId,
             std::make_shared<sim::SimulatedUnit>(kRecordedType, kRecordedVersion), "1-5.2");
    Options list;
    list.command = Options::Command::kList;
    list.record = File("list.jsonl");
    CommandRun listed;
    RunCommand(bus, list, listed);
    EXPECT_EQ(listed.exitCode, kExitUpdated);
    Options all = UpdateOptions();
    all.all = true;
    all.record = File("all.jsonl");
    CommandRun updated;
    RunCommand(bus, all, updated);
    EXPECT_EQ(updated.exitCode, kExitUpdated);

    const struct {
        std::string file, node;
    } expected[] = {{"list.jsonl", "/dev/hidraw3"},
                    {"list-1-5.2.jsonl", "/dev/hidraw7"},
                    {"all-1-4.jsonl", "/dev/hidraw3"},
                    {"all-1-5.2.jsonl", "/dev/hidraw7"}};
    for (const auto& e : expected) {
        std::string why;
        auto recording = sim::LoadRecording(File(e.file), why);
        ASSERT_TRUE(recording) << e.file << ": " << why;
        EXPECT_EQ(recording->unit.path, e.node) << e.file;
        EXPECT_FALSE(recording->exchanges.empty()) << e.file;
    }
    EXPECT_FALSE(fs::exists(File("all.jsonl")));
    // Each unit's file plays back alone as that unit's update.
    CommandRun replayed;
    Options replay = UpdateOptions();
    replay.replay = File("all-1-5.2.jsonl");
    replay.replayFast = true;
    RunCommand(nullptr, replay, replayed);
    EXPECT_EQ(replayed.exitCode, kExitUpdated);
    EXPECT_TRUE(replayed.report.told.empty());
}

// verify writes nothing, and its recording shows it: only the requests for
// the version and the pages' checksums, played back to the same verdict.
TEST_F(RecordingCommands, VerifyIsRecordedAndPlaysBack) {
    auto bus = RecordedUnitBus({});
    CommandRun updated;
    RunCommand(bus, UpdateOptions(), updated);
    ASSERT_EQ(updated.exitCode, kExitUpdated);
    Options verify;
    verify.command = Options::Command::kVerify;
    verify.record = File("verify.jsonl");
    CommandRun verified;
    RunCommand(bus, verify, verified);
    ASSERT_EQ(verified.exitCode, kExitUpdated) << verified.report.Message();

    std::string why;
    const auto recording = sim::LoadRecording(verify.record, why);
    ASSERT_TRUE(recording) << why;
    for (const sim::RecordedExchange& e : recording->exchanges) {
        if (e.kind != sim::RecordedExchange::Kind::kWrite) continue;
        const std::uint8_t code = CommandCodeOf(e.report);
        EXPECT_TRUE(code == CMD_READ_INFO || code == CMD_READ_CHECKSUM) << "line " << e.line;
    }
    Options replay = verify;
    replay.record.clear();
    replay.replay = verify.record;
    replay.replayFast = true;
    CommandRun replayed;
    RunCommand(nullptr, replay, replayed);
    EXPECT_EQ(replayed.exitCode, verified.exitCode);
    EXPECT_EQ(replayed.report.Message(), verified.report.Message());
    EXPECT_TRUE(replayed.report.told.empty()) << replayed.report.told.front();
}

}  // namespace
}  // namespace qv::cli::test
