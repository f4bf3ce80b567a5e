// The command line's --record and --replay, in this process: the recordings
// kept in the repository played back to the end they had, and the ways a
// run can leave a recording.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "cli/station.h"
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
        // A recording of this program's ends with the result it is held to;
        // one made before the result was recorded plays all the same.
        const bool olderFormat = c.throughHidraw;
        EXPECT_EQ(replayed.report.infos,
                  std::vector<std::string>{
                      olderFormat ? "replay: the recording holds no result to compare this "
                                    "run's with"
                                  : "replay: ended as recorded"});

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
    // is not missed; the page's checksum is. The replay has left its
    // recording, and its code says so.
    EXPECT_EQ(run.exitCode, kExitReplayDiverged);
    EXPECT_EQ(run.report.Message(), "Device Checksum Read error!");
    // The command line's identification comes before the update's writes;
    // the replay counts writes from 1.
    const int write = 1 + qv::test::MainPageWrite(3) + 1;
    EXPECT_EQ(run.report.told,
              (std::vector<std::string>{
                  "warning: replay: write " + std::to_string(write) +
                      ", the erase of page 3 (line " + std::to_string(line) +
                      " of the recording), differs at payload byte 8: recorded 0x04, sent 0x03; "
                      "the recorded unit answers no more",
                  "warning: replay: recorded: Update and Verify OK! CheckSum:0x003B3009 "
                  "Release:0x0115 (exit 0); now: Device "
                  "Checksum Read error! (exit 4)"}));
}

// What the protocol leaves undefined in a request is not held to the
// recording: a program that clears the rest of its command reports replays
// a recording of one that does not.
TEST_F(RecordingCommands, WhatTheProtocolLeavesUndefinedIsNotHeldToTheRecording) {
    // Every page write's bytes behind its command word, which hold the
    // chunk before it, made zeros.
    const std::string pageWrite = "\"report\":\"00a5e45a1b";
    const std::string file = Edited("updated", [&](std::string& text) {
        for (std::size_t at = text.find(pageWrite); at != std::string::npos;
             at = text.find(pageWrite, at + 1)) {
            const std::size_t rest = at + pageWrite.size();
            text.replace(rest, 2 * kReportSize - 10, std::string(2 * kReportSize - 10, '0'));
        }
    });
    ASSERT_NE(Slurp(file), Slurp(RecordingPath("updated")));
    CommandRun run;
    Replay(file, run);
    EXPECT_EQ(run.exitCode, kExitUpdated);
    EXPECT_TRUE(run.report.told.empty()) << run.report.told.front();
    EXPECT_EQ(run.report.infos, std::vector<std::string>{"replay: ended as recorded"});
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
    EXPECT_EQ(run.exitCode, kExitReplayDiverged);
    EXPECT_EQ(run.report.Message(), "Checksum error!");
    ASSERT_EQ(run.report.told.size(), 2u);
    EXPECT_NE(run.report.told.front().find("replay: the run ended at line "), std::string::npos)
        << run.report.told.front();
    EXPECT_EQ(run.report.told.back(),
              "warning: replay: recorded: Update and Verify OK! CheckSum:0x003B3009 Release:0x0115 "
              "(exit 0); now: Checksum error! "
              "(exit 4)");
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

// A recording names the command it was made by, without the names of the
// files given, and ends with the command's result.
TEST_F(RecordingCommands, ARecordingNamesItsCommandAndEndsWithItsResult) {
    Options options = UpdateOptions();
    options.allowOlder = true;
    options.port = "1-2";
    options.quiet = true;
    options.record = File("rec.jsonl");
    CommandRun run;
    RunCommand(RecordedUnitBus(Faults([](sim::FaultPlan& p) { p.wrongChecksumPage = 1; })), options,
               run);
    ASSERT_EQ(run.exitCode, kExitFailed);
    std::string why;
    const auto recording = sim::LoadRecording(options.record, why);
    ASSERT_TRUE(recording) << why;
    EXPECT_EQ(recording->command, "update --port 1-2 --allow-older --quiet --record FILE");
    EXPECT_EQ(Slurp(options.record).find(m_dir.string()), std::string::npos);
    ASSERT_TRUE(recording->end);
    EXPECT_EQ(recording->end->message, run.report.Message());
    EXPECT_EQ(recording->end->exitCode, kExitFailed);
    EXPECT_GE(recording->end->us, recording->exchanges.back().us);
}

// A recording cut off in its last line (the program killed, the disk full)
// plays up to its last whole line, says where it ends, and leaves the
// recording where the run goes on past it.
TEST_F(RecordingCommands, ARecordingCutOffPlaysToItsLastWholeLine) {
    std::size_t lines = 0;
    const std::string file = Edited("updated", [&](std::string& text) {
        const std::size_t at = text.find("00a5e35a1c0006000003");
        lines = static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
        text.resize(at);
    });
    CommandRun run;
    Replay(file, run);
    EXPECT_EQ(run.exitCode, kExitReplayDiverged);
    ASSERT_GE(run.report.told.size(), 2u);
    EXPECT_EQ(run.report.told.front(),
              "warning: the recording is cut off in line " + std::to_string(lines + 1) +
                  "; it is played up to line " + std::to_string(lines) + ", its last whole one");
    EXPECT_NE(run.report.told[1].find("goes past the end of the recording"), std::string::npos)
        << run.report.told[1];
}

// A recording of one command replayed as another leaves it at once: the
// code says so, not the silent unit's failure that follows.
TEST_F(RecordingCommands, AListReplayedAsAnUpdateLeavesTheRecording) {
    Options list;
    list.command = Options::Command::kList;
    list.record = File("list.jsonl");
    CommandRun listed;
    RunCommand(RecordedUnitBus({}), list, listed);
    ASSERT_EQ(listed.exitCode, kExitUpdated);
    CommandRun replayed;
    Replay(list.record, replayed);
    EXPECT_EQ(replayed.exitCode, kExitReplayDiverged);
    ASSERT_FALSE(replayed.report.told.empty());
    EXPECT_NE(replayed.report.told.back().find("replay: recorded: listed: V1.10, would update "
                                               "(exit 0); now: "),
              std::string::npos)
        << replayed.report.told.back();
    // Replayed as what it was, it ends as recorded.
    CommandRun again;
    Options replay = list;
    replay.record.clear();
    replay.replay = list.record;
    RunCommand(nullptr, replay, again);
    EXPECT_EQ(again.exitCode, kExitUpdated);
    EXPECT_EQ(again.report.infos, std::vector<std::string>{"replay: ended as recorded"});
}

// Units recorded beside a file: where they go is checked before any unit is
// touched, and the files written are named.
TEST_F(RecordingCommands, WhereEachUnitsFileGoesIsCheckedFirstAndNamedAfter) {
    auto bus = RecordedUnitBus({});
    fs::create_directory(File("sub"));
    fs::create_directory(File("locked"));
    fs::permissions(File("locked"), fs::perms::owner_read | fs::perms::owner_exec);
#ifdef _WIN32
    const bool privileged = true;  // a folder's permissions guard no writes there
#else
    const bool privileged = access(File("locked").c_str(), W_OK) == 0;  // root writes anyway
#endif
    const struct {
        std::string record, why;
    } refused[] = {
        {File("sub"), "it is a directory; name a file in it, and the units' files go beside that"},
        {File("locked/rec.jsonl"), File("locked") + " cannot be written to"},
    };
    for (const auto& r : refused) {
        if (privileged && r.record == File("locked/rec.jsonl")) continue;
        Options all = UpdateOptions();
        all.all = true;
        all.record = r.record;
        CommandRun run;
        RunCommand(bus, all, run);
        EXPECT_EQ(run.exitCode, kExitUsage);
        EXPECT_EQ(run.report.told,
                  std::vector<std::string>{"cannot record beside " + r.record + ": " + r.why});
    }
    EXPECT_EQ(bus->OpenCount(kRecordedNode), 0u);
    Options all = UpdateOptions();
    all.all = true;
    all.record = File("sub/rec.jsonl");
    CommandRun run;
    RunCommand(bus, all, run);
    EXPECT_EQ(run.exitCode, kExitUpdated);
    EXPECT_EQ(run.report.infos,
              std::vector<std::string>{"recorded into " + File("sub/rec-1-2.jsonl")});
    fs::permissions(File("locked"), fs::perms::owner_all);
}

// A station records each plugging of a unit into a file of its own, named
// after its port and the time it was found, each ending with its result.
TEST_F(RecordingCommands, AStationRecordsEachPluggingApart) {
    auto unit = std::make_shared<sim::SimulatedUnit>(kRecordedType, kRecordedVersion);
    unit->SetVersionAfterUpdate(kFileVersion);
    auto bus = std::make_shared<sim::SimBus>();
    bus->Add("/dev/hidraw3", kTargetVendorId, kTargetProductId, unit, "1-4");
    Options options;
    options.command = Options::Command::kStation;
    options.record = File("bench.jsonl");
    std::shared_ptr<HidBus> recorded = bus;
    ToldReport report;
    Recordings recordings;
    ASSERT_FALSE(recordings.Open(options, recorded, report));
    qv::StopSource stop;
    Environment env{recorded, recordings.Watching(report)};
    env.stop = stop.get_token();
    env.waitForBus = [](std::chrono::milliseconds, qv::StopToken) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    int code = -1;
    std::thread station([&] { code = RunStation(env, options); });
    const auto resultsAtLeast = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(report.m_mutex);
                if (report.results.size() >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    const bool first = resultsAtLeast(1);
    unit->Unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the station sees it go
    unit->Plug();
    const bool second = first && resultsAtLeast(2);
    stop.request_stop();
    station.join();
    recordings.Finish(report);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(code, kExitUpdated);

    ASSERT_EQ(report.infos.size(), 2u);
    // "bench-1-4-20261217-142501.jsonl", or "...-2.jsonl" for a second
    // plugging within the same second.
    const auto named = [&](const std::string& file) {
        const std::string start = File("bench-1-4-");
        if (file.rfind(start, 0) != 0) return false;
        std::string rest = file.substr(start.size());
        for (std::size_t i = 0; i < 15; ++i) {
            if (i >= rest.size() ||
                (i == 8 ? rest[i] != '-' : !std::isdigit(static_cast<unsigned char>(rest[i])))) {
                return false;
            }
        }
        rest = rest.substr(15);
        return rest == ".jsonl" || rest == "-2.jsonl";
    };
    for (const std::string& info : report.infos) {
        SCOPED_TRACE(info);
        ASSERT_EQ(info.rfind("recorded into ", 0), 0u);
        const std::string file = info.substr(std::string("recorded into ").size());
        EXPECT_TRUE(named(file));
        std::string why;
        const auto recording = sim::LoadRecording(file, why);
        ASSERT_TRUE(recording) << why;
        EXPECT_EQ(recording->command, "station --record FILE");
        ASSERT_TRUE(recording->end);
        EXPECT_EQ(recording->end->exitCode, kExitUpdated);
        EXPECT_EQ(FirstLine(recording->end->message), "Update and Verify OK!");
    }
    EXPECT_NE(report.infos[0], report.infos[1]);
}

}  // namespace
}  // namespace qv::cli::test
