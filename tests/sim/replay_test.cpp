#include "sim/replay_bus.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "device/recording.h"

namespace qv::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

HidReport Request(std::uint8_t code) {
    HidReport report{};
    EncodeCommand(report, code);
    return report;
}

std::string Header() {
    return RecordingHeaderLine({"p", "V1.15", true, "ab", "S"}, {"/dev/hidraw1", 0x0079, 0x1836, {}, {}, {}});
}

Recording Parse(const std::string& text) {
    std::istringstream in(text);
    std::string why;
    std::optional<Recording> recording = ParseRecording(in, why);
    EXPECT_TRUE(recording) << why;
    return recording ? *recording : Recording{};
}

// A clock that moves only when the replay waits, and remembers each wait.
struct VirtualClock {
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    std::vector<Clock::duration> waits;
};

ReplayBus Paced(const std::string& text, ReplayPace pace, VirtualClock& clock) {
    return ReplayBus(
        Parse(text), pace,
        [&clock](Clock::time_point until, std::stop_token) {
            clock.waits.push_back(until - clock.now);
            clock.now = until;
        },
        [&clock] { return clock.now; });
}

// At the recorded pace each exchange comes as long after the one before it
// as it did, less what the program spent in between; fast, at once. A
// recorded time-out waits only to the read's own deadline.
TEST(ReplayBus, AnswersAtTheRecordedPaceOrAtOnce) {
    const HidReport info = Request(CMD_READ_INFO);
    const std::string text = Header() + "\n" + RecordedWriteLine(1000, info, true) + "\n" +
                             RecordedReadLine(3500, ReadResult::kAnswered, info, 0) + "\n" +
                             RecordedWriteLine(4000, info, true) + "\n" +
                             RecordedReadLine(2004000, ReadResult::kTimedOut, info, 0) + "\n";
    for (const ReplayPace pace : {ReplayPace::kRecorded, ReplayPace::kFast}) {
        VirtualClock clock;
        ReplayBus bus = Paced(text, pace, clock);
        auto port = bus.Open("/dev/hidraw1");
        ASSERT_TRUE(port);
        HidReport in{};
        ASSERT_TRUE(port->Write(info));
        clock.now += microseconds(300);  // the program's own time
        EXPECT_EQ(port->Read(in, clock.now + std::chrono::seconds(1), {}), ReadResult::kAnswered);
        clock.now += microseconds(100);
        ASSERT_TRUE(port->Write(info));
        EXPECT_EQ(port->Read(in, clock.now + std::chrono::milliseconds(1000), {}),
                  ReadResult::kTimedOut);
        EXPECT_EQ(bus.Verdict(), "");
        if (pace == ReplayPace::kFast) {
            EXPECT_TRUE(clock.waits.empty());
        } else {
            EXPECT_EQ(clock.waits, (std::vector<Clock::duration>{
                                       microseconds(2200), microseconds(400),
                                       std::chrono::milliseconds(1000)}));
        }
    }
}

TEST(ReplayBus, TheFirstStrayRequestSilencesTheUnitAndIsNamed) {
    const HidReport info = Request(CMD_READ_INFO);
    const std::string text = Header() + "\n" + RecordedWriteLine(1, info, true) + "\n" +
                             RecordedReadLine(2, ReadResult::kAnswered, info, 0) + "\n";
    HidReport other = info;
    other[64] = 0x7F;
    const struct {
        std::vector<HidReport> writes;
        int readsBetween;
        std::string verdict;
    } cases[] = {
        {{other}, 0,
         "replay: write 1 (line 2 of the recording) differs at byte 64: recorded 0x00, sent "
         "0x7F; the recorded unit answers no more"},
        {{info, info}, 0,
         "replay: write 2 (line 3 of the recording) was sent where the recording reads an "
         "answer; the recorded unit answers no more"},
        {{info, info}, 1,
         "replay: write 2 goes past the end of the recording, which has 1; the recorded unit "
         "answers no more"},
        {{info}, 0, "replay: the run ended at line 3 of the recording's 3, after write 1; the rest "
                    "was not played"},
    };
    for (const auto& c : cases) {
        ReplayBus bus(Parse(text), ReplayPace::kFast);
        auto port = bus.Open("/dev/hidraw1");
        HidReport in{};
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            port->Write(c.writes[i]);
            if (i == 0 && c.readsBetween > 0) port->Read(in, Clock::now(), {});
        }
        EXPECT_EQ(bus.Verdict(), c.verdict);
        if (bus.Divergence().empty()) continue;
        in = {};
        EXPECT_EQ(port->Read(in, Clock::now(), {}), ReadResult::kTimedOut) << c.verdict;
    }
}

TEST(ReplayBus, OneUnitAtTheRecordedNodeOnePortAtATime) {
    ReplayBus bus(Parse(Header() + "\n"), ReplayPace::kFast);
    const std::vector<HidInterfaceInfo> listed = bus.Enumerate();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "/dev/hidraw1");
    EXPECT_EQ(listed[0].vendorId, 0x0079);
    EXPECT_FALSE(listed[0].instance.empty());
    EXPECT_TRUE(bus.IsSimulated());
    OpenFailure why = OpenFailure::kNone;
    EXPECT_FALSE(bus.Open("/dev/hidraw2", &why));
    EXPECT_EQ(why, OpenFailure::kGone);
    auto port = bus.Open("/dev/hidraw1");
    ASSERT_TRUE(port);
    EXPECT_FALSE(bus.Open("/dev/hidraw1", &why));
    EXPECT_EQ(why, OpenFailure::kBusy);
    port.reset();
    EXPECT_TRUE(bus.Open("/dev/hidraw1"));
}

TEST(ReplayBus, AShortAnswerIsPlayedAsOne) {
    const HidReport info = Request(CMD_READ_INFO);
    ReplayBus bus(Parse(Header() + "\n" + RecordedWriteLine(1, info, true) + "\n" +
                        RecordedReadLine(2, ReadResult::kFailed, info, 8) + "\n"),
                  ReplayPace::kFast);
    auto port = bus.Open("/dev/hidraw1");
    HidReport in{};
    port->Write(info);
    EXPECT_EQ(port->Read(in, Clock::now(), {}), ReadResult::kFailed);
    EXPECT_EQ(port->ShortAnswerLength(), 8u);
}

TEST(ParseRecording, SaysWhichLineIsWrong) {
    const std::string ok = RecordedWriteLine(1, Request(CMD_READ_INFO), true);
    const struct {
        std::string text, why;
    } cases[] = {
        {"", "empty"},
        {"{\"recording\":\"other\"}\n", "line 1: not a recording of a Quorvel unit"},
        {Header() + "\nnot json\n", "line 2: not JSON"},
        {Header() + "\n" + ok + "\n{\"us\":2,\"dir\":\"in\",\"outcome\":\"lost\"}\n",
         "line 3: a read lost"},
        {Header() + "\n{\"us\":2,\"dir\":\"out\",\"outcome\":\"written\",\"report\":\"00\"}\n",
         "line 2: a report is 65 bytes, not 1"},
        {Header() + "\n" + std::string(ok).replace(ok.find("00a5"), 4, "zza5") + "\n",
         "line 2: a report holds something other than hex"},
        {Header() + "\n{\"dir\":\"out\"}\n", "line 2: no \"us\""},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::string why;
        EXPECT_FALSE(ParseRecording(in, why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

}  // namespace
}  // namespace qv::sim
