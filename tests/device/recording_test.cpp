#include "device/recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "sim/replay_bus.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/support/scratch_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#endif

namespace qv {
namespace {

namespace fs = std::filesystem;

class RecordingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_scratch.emplace("qv-recording-");
        m_dir = m_scratch->Path();
    }
    void TearDown() override { m_scratch.reset(); }
    std::string File(const std::string& name) const { return (m_dir / name).string(); }

    static RecordingSource Source() {
        return {"quorvel-update-cli 9.9.9", "V1.15", true, std::string(64, 'a'), "TestOS 1 x"};
    }
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static sim::Recording Parsed(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::string why;
        std::optional<sim::Recording> recording = sim::ParseRecording(in, why);
        EXPECT_TRUE(recording) << why;
        return recording ? *recording : sim::Recording{};
    }

    std::optional<qv::test::ScratchDir> m_scratch;
    fs::path m_dir;
};

TEST(RecordingLines, EachOutcomeHasItsLine) {
    HidReport report{};
    report[1] = 0xA5;
    report[64] = 0x0F;
    const std::string hex = "00a5" + std::string(124, '0') + "0f";
    const struct {
        std::string line, expected;
    } cases[] = {
        {RecordedWriteLine(12, report, true),
         R"({"us":12,"dir":"out","outcome":"written","report":")" + hex + "\"}"},
        {RecordedWriteLine(13, report, false),
         R"({"us":13,"dir":"out","outcome":"failed","report":")" + hex + "\"}"},
        {RecordedReadLine(14, ReadResult::kAnswered, report, 0),
         R"({"us":14,"dir":"in","outcome":"read","report":")" + hex + "\"}"},
        {RecordedReadLine(15, ReadResult::kTimedOut, report, 0),
         R"({"us":15,"dir":"in","outcome":"timed out"})"},
        {RecordedReadLine(16, ReadResult::kFailed, report, 0),
         R"({"us":16,"dir":"in","outcome":"failed"})"},
        {RecordedReadLine(17, ReadResult::kFailed, report, 8),
         R"({"us":17,"dir":"in","outcome":"short","length":8})"},
        {RecordedReadLine(18, ReadResult::kStopped, report, 0),
         R"({"us":18,"dir":"in","outcome":"stopped"})"},
        {RecordedDropLine(19, 2), R"({"us":19,"dir":"in","outcome":"dropped","count":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(RecordingLines, HeaderQuotesWhatTheSystemHandsOver) {
    HidInterfaceInfo unit{"/dev/odd\"node\\\n", 0x0079, 0x1836, {}, "1-2", "SN\"1"};
    const std::string line =
        RecordingHeaderLine({"p", "V1.15", false, std::string(64, 'b'), "S"}, unit);
    std::istringstream text(line + "\n");
    std::string why;
    const auto parsed = sim::ParseRecording(text, why);
    ASSERT_TRUE(parsed) << why << "\n" << line;
    EXPECT_EQ(parsed->unit.path, unit.path);
    EXPECT_EQ(parsed->unit.port, "1-2");
    EXPECT_EQ(parsed->unit.serial, "SN\"1");
    EXPECT_EQ(parsed->unit.vendorId, 0x0079);
    EXPECT_EQ(parsed->unit.productId, 0x1836);
    EXPECT_FALSE(parsed->testImage);
}

TEST(RecordingNames, AUnitsFileIsNamedBesideTheGivenOne) {
    const struct {
        std::string file, node, expected;
    } cases[] = {
        {"rec.jsonl", "/dev/hidraw3", "rec-hidraw3.jsonl"},
        {"out/rec.jsonl", "/dev/hidraw12", "out/rec-hidraw12.jsonl"},
        {"rec", "sim0", "rec-sim0"},
        {"rec.jsonl", "/dev/../x y", "rec-x_y.jsonl"},
        {"rec.jsonl", "..", "rec-unit.jsonl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnitRecordingFile(c.file, {c.node, 0x0079, 0x1836, {}, {}, {}}), c.expected) << c.node;
    }
    // Named after where it sits, where the bus says.
    HidInterfaceInfo onHub{"/dev/hidraw3", 0x0079, 0x1836, {}, "1-3.2", "AB12"};
    EXPECT_EQ(UnitRecordingFile("rec.jsonl", onHub), "rec-1-3.2.jsonl");
    onHub.port = "Port_#0002.Hub_#0003";
    EXPECT_EQ(UnitRecordingFile("rec.jsonl", onHub), "rec-Port__0002.Hub__0003.jsonl");
}

#ifndef _WIN32
TEST_F(RecordingFiles, OnlyARegularFileIsRecordedInto) {
    const std::string fifo = File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/null"), fifo}) {
        std::string why;
        EXPECT_EQ(OpenRecordingFile(path, why), nullptr) << path;
        EXPECT_FALSE(why.empty()) << path;
    }
    std::string why;
    EXPECT_EQ(OpenRecordingFile(File("none/rec.jsonl"), why), nullptr);

    // An existing file is emptied, not appended to.
    std::ofstream(File("old.jsonl")) << "left over\n";
    std::FILE* file = OpenRecordingFile(File("old.jsonl"), why);
    ASSERT_NE(file, nullptr) << why;
    std::fclose(file);
    EXPECT_EQ(Slurp(File("old.jsonl")), "");
}

// A file that must be kept is known by what it is, not by its name, and is
// left as it was.
TEST_F(RecordingFiles, AKeptFileIsNeverEmptied) {
    std::ofstream(File("evidence.jsonl")) << "kept\n";
    ASSERT_EQ(link(File("evidence.jsonl").c_str(), File("other-name.jsonl").c_str()), 0);
    const std::optional<FileIdentity> identity = IdentityOfPath(File("evidence.jsonl"));
    ASSERT_TRUE(identity);
    const std::vector<KeptFile> kept{{*identity, "the recording being replayed"}};
    for (const char* name : {"evidence.jsonl", "other-name.jsonl"}) {
        std::string why;
        EXPECT_EQ(OpenRecordingFile(File(name), why, kept), nullptr) << name;
        EXPECT_EQ(why, "it is the recording being replayed, which is never written over");
    }
    EXPECT_EQ(Slurp(File("evidence.jsonl")), "kept\n");
    std::string why;
    std::FILE* other = OpenRecordingFile(File("new.jsonl"), why, kept);
    ASSERT_NE(other, nullptr) << why;
    std::fclose(other);

    // Standard output sent to a file is one of the program's output files.
    std::fflush(stdout);
    const int saved = dup(1);
    const int out = open(File("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    dup2(out, 1);
    const std::vector<KeptFile> outputs = OutputFiles();
    std::FILE* onStdout = OpenRecordingFile(File("stdout.txt"), why, outputs);
    dup2(saved, 1);
    close(saved);
    close(out);
    EXPECT_EQ(onStdout, nullptr);
    EXPECT_EQ(why, "it is standard output, which is never written over");
    if (onStdout != nullptr) std::fclose(onStdout);
}

// A pipe with no reader is said to be one.
TEST_F(RecordingFiles, APipeWithNoReaderIsSaidToBeOne) {
    ASSERT_EQ(mkfifo(File("fifo").c_str(), 0600), 0);
    std::string why;
    EXPECT_EQ(OpenRecordingFile(File("fifo"), why), nullptr);
    EXPECT_EQ(why, "a pipe that nothing reads from, not a regular file");
}

// In a process of its own: four lines of 100 bytes into a file that may
// hold 250. True when the file holds the first two and the writer said so.
bool WriteUnderASizeLimit(const std::string& path) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{250, 250};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string line(100, 'x');
    RecordingWriter writer;
    const std::size_t file = writer.AddFile(path);
    for (int i = 0; i < 4; ++i) writer.Append(file, line);
    writer.Close();
    const std::vector<std::string> problems = writer.Problems();
    return problems.size() == 1 &&
           problems[0].find("it ends at its last whole line") != std::string::npos &&
           fs::file_size(path) == 2 * (line.size() + 1);
}

// A write that fails part of the way through a line (a full disk, a file
// size limit) leaves the file cut back to its last whole line.
TEST_F(RecordingFiles, AFailedWriteLeavesOnlyWholeLines) {
    const std::string path = File("limited.jsonl");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(WriteUnderASizeLimit(path) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
#endif

// The recording of a whole update holds what the unit saw, in order: every
// write as written and every answer as delivered.
TEST_F(RecordingFiles, AnUpdatesRecordingIsTheUnitsOwnTrace) {
    auto unit = std::make_shared<sim::SimulatedUnit>();
    auto bus = std::make_shared<RecordingBus>(sim::SimBus::WithUnit(unit), Source(),
                                              File("rec.jsonl"), UnitFiles::kFirstInFile);
    {
        DeviceLink link(bus);
        auto lock = link.Acquire();
        ASSERT_EQ(link.FindDevice(), 1);
        ASSERT_EQ(link.IdentifyDevice(), 1);
        std::uint8_t chunk[kPayloadSize] = {1, 2, 3};
        ASSERT_TRUE(link.SendErasePage(0, 0));
        ASSERT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
        ASSERT_TRUE(link.SendDataChunk(chunk));
    }
    bus->Close();
    EXPECT_TRUE(bus->Problems().empty());

    const sim::Recording recording = Parsed(File("rec.jsonl"));
    EXPECT_EQ(recording.unit.path, "/dev/hidraw2");
    EXPECT_EQ(recording.unit.port, "1-3");
    EXPECT_EQ(recording.unit.serial, "SIM-" + std::to_string(unit->Serial()));
    EXPECT_EQ(recording.program, "quorvel-update-cli 9.9.9");
    EXPECT_TRUE(recording.testImage);
    std::vector<sim::TraceEntry> trace = unit->Trace();
    std::size_t t = 0;
    std::int64_t lastUs = 0;
    for (const sim::RecordedExchange& e : recording.exchanges) {
        EXPECT_GE(e.us, lastUs);
        lastUs = e.us;
        if (e.kind == sim::RecordedExchange::Kind::kDrop) continue;
        ASSERT_LT(t, trace.size());
        EXPECT_EQ(e.kind == sim::RecordedExchange::Kind::kWrite,
                  trace[t].kind == sim::TraceEntry::Kind::kWrite);
        EXPECT_EQ(e.report, trace[t].report) << "line " << e.line;
        ++t;
    }
    EXPECT_EQ(t, trace.size());
}

TEST_F(RecordingFiles, FailuresAreRecordedAsTheyCame) {
    auto unit = std::make_shared<sim::SimulatedUnit>();
    sim::FaultPlan plan;
    plan.silentAnswerAt = 0;
    plan.failWriteAt = 1;
    unit->SetFaultPlan(plan);
    auto bus = std::make_shared<RecordingBus>(sim::SimBus::WithUnit(unit), Source(),
                                              File("rec.jsonl"), UnitFiles::kFirstInFile);
    {
        DeviceLink link(bus, std::chrono::milliseconds(20));
        auto lock = link.Acquire();
        ASSERT_EQ(link.FindDevice(), 1);
        EXPECT_EQ(link.IdentifyDevice(), 0);  // its answer never comes
        EXPECT_FALSE(link.SendCommand(CMD_READ_INFO));
    }
    bus->Close();
    const std::string text = Slurp(File("rec.jsonl"));
    EXPECT_NE(text.find(R"("outcome":"timed out")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("dir":"out","outcome":"failed")"), std::string::npos) << text;
}

// With several units each has a file of its own, named after it; nothing of
// one ends up in another's.
TEST_F(RecordingFiles, EachUnitHasItsOwnFile) {
    auto first = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0102);
    auto simBus = std::make_shared<sim::SimBus>();
    simBus->Add("/dev/hidraw4", 0x0079, 0x1836, first);
    simBus->Add("/dev/hidraw9", 0x0079, 0x1836, second);
    auto bus =
        std::make_shared<RecordingBus>(simBus, Source(), File("rec.jsonl"), UnitFiles::kEachUnit);
    for (const HidInterfaceInfo& info : bus->Enumerate()) {
        DeviceLink link(bus);
        auto lock = link.Acquire();
        ASSERT_EQ(link.FindDeviceAt(info.path), 1);
        ASSERT_EQ(link.IdentifyDevice(), 1);
    }
    bus->Close();
    EXPECT_EQ(bus->Files(), (std::vector<std::string>{File("rec-hidraw4.jsonl"),
                                                      File("rec-hidraw9.jsonl")}));
    EXPECT_FALSE(fs::exists(File("rec.jsonl")));
    const struct {
        std::string file, node;
        std::uint8_t minor;
    } units[] = {{"rec-hidraw4.jsonl", "/dev/hidraw4", 0x01}, {"rec-hidraw9.jsonl", "/dev/hidraw9", 0x02}};
    for (const auto& u : units) {
        const sim::Recording recording = Parsed(File(u.file));
        EXPECT_EQ(recording.unit.path, u.node);
        ASSERT_FALSE(recording.exchanges.empty());
        const sim::RecordedExchange& answer = recording.exchanges.back();
        EXPECT_EQ(answer.report[Payload(7)], u.minor) << u.file;
    }
}

#ifndef _WIN32
// Names no machine or account has by chance, long enough that a recording
// holds them only by copying them.
constexpr char kKnownHostName[] = "qv-recording-check-host-5f2c91";
constexpr char kKnownUserName[] = "qv-recording-check-user-8d3e07";

bool WriteWhole(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return done;
}

// A host name of its own for this process: a UTS namespace, as root or,
// failing that, inside a user namespace where this user is root. Empty
// when it worked, otherwise why not.
std::string EnterOwnHostName() {
    if (unshare(CLONE_NEWUTS) != 0) {
        const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) {
            return std::string("no UTS namespace of its own: ") + std::strerror(errno);
        }
        if (!WriteWhole("/proc/self/setgroups", "deny") ||
            !WriteWhole("/proc/self/uid_map", "0 " + uid + " 1") ||
            !WriteWhole("/proc/self/gid_map", "0 " + gid + " 1")) {
            return std::string("cannot map the user namespace: ") + std::strerror(errno);
        }
    }
    if (sethostname(kKnownHostName, std::strlen(kKnownHostName)) != 0) {
        return std::string("sethostname: ") + std::strerror(errno);
    }
    return {};
}

// What `make` returns when run in a child whose host is kKnownHostName and
// whose user (as the environment names users) is kKnownUserName; nullopt
// with `why` when no such child could be made.
std::optional<std::string> AsKnownNames(const std::function<std::string()>& make,
                                        std::string& why) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = "pipe";
        return std::nullopt;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string text = EnterOwnHostName();
        const bool entered = text.empty();
        if (entered) {
            setenv("USER", kKnownUserName, 1);
            setenv("LOGNAME", kKnownUserName, 1);
            setenv("HOME", (std::string("/home/") + kKnownUserName).c_str(), 1);
            text = make();
        }
        [[maybe_unused]] const ssize_t n = write(pipeFds[1], text.data(), text.size());
        _exit(entered ? 0 : 77);
    }
    close(pipeFds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        why = child < 0 ? "fork failed" : text;
        return std::nullopt;
    }
    return text;
}

// Recording is about a unit, not about whoever ran the program: neither
// its header nor any line names the user, the host, or a path but the
// node's. Made under names that are known, so that no name is too short to
// look for.
TEST_F(RecordingFiles, NothingPrivateGoesIn) {
    const std::string file = File("private.jsonl");
    const auto make = [&file] {
        auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
        auto simBus = std::make_shared<sim::SimBus>();
        simBus->Add("/dev/hidraw2", 0x0079, 0x1836, unit);
        const RecordingSource source{"p", "V1.15", false, "ab", SystemDescription()};
        {
            auto bus =
                std::make_shared<RecordingBus>(simBus, source, file, UnitFiles::kFirstInFile);
            DeviceLink link(bus);
            auto lock = link.Acquire();
            if (link.FindDevice() != 1 || link.IdentifyDevice() != 1) return std::string();
            bus->Close();
        }
        return RecordingHeaderLine(
                   source, {"/dev/hidraw2", 0x0079, 0x1836, "/sys/devices/pci0000:00/x", {}, {}}) +
               "\n" + Slurp(file);
    };
    std::string why;
    const std::optional<std::string> made = AsKnownNames(make, why);
    if (!made && why.rfind("no UTS namespace", 0) == 0) GTEST_SKIP() << why;
    ASSERT_TRUE(made) << why;
    ASSERT_NE(made->find("\"dir\":\"in\""), std::string::npos) << "no session recorded:\n" << *made;
    for (const std::string& name :
         {std::string(kKnownHostName), std::string(kKnownUserName), std::string("/sys/"),
          fs::current_path().string(), m_dir.string()}) {
        EXPECT_EQ(made->find(name), std::string::npos) << name << " in\n" << *made;
    }
}
#endif

#ifndef _WIN32
// A recording's file on a file system that hangs, played by a pipe that is
// full and that nobody reads: Close gives up on it (signals may be held
// until it returns), says which files lost lines, and once the disk takes
// again the writer ends and closes them.
TEST_F(RecordingFiles, CloseGivesUpOnADiskThatTakesNothing) {
    using namespace std::chrono_literals;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    for (const char c = '#'; write(fds[1], &c, 1) == 1;) {
    }
    fcntl(fds[1], F_SETFL, 0);
    std::FILE* hung = fdopen(fds[1], "w");
    ASSERT_NE(hung, nullptr);
    const std::string behind = File("behind.jsonl");
    std::thread reader;
    {
        RecordingWriter writer(100ms);
        const std::size_t first = writer.AddFile("hung.jsonl", hung);
        const std::size_t second = writer.AddFile(behind);
        writer.Append(first, "{\"us\":1}");
        writer.Append(second, "{\"us\":2}");
        auto closed = std::async(std::launch::async, [&] { writer.Close(); });
        const bool inTime = closed.wait_for(60s) == std::future_status::ready;
        // The disk is back: whatever was in flight goes, then the files close.
        reader = std::thread([fd = fds[0]] {
            char buf[4096];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
        });
        EXPECT_TRUE(inTime) << "Close waited on the hung disk for good";
        const std::vector<std::string> problems = writer.Problems();
        EXPECT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
        for (const std::string& file : {std::string("hung.jsonl"), behind}) {
            EXPECT_EQ(std::count_if(problems.begin(), problems.end(),
                                    [&](const std::string& p) {
                                        return p.rfind(file + ": the file system took nothing",
                                                       0) == 0;
                                    }),
                      1)
                << file;
        }
    }
    reader.join();
    EXPECT_FALSE(fs::exists(behind)) << "a line queued behind the hung one was written";
}
#endif

}  // namespace
}  // namespace qv
