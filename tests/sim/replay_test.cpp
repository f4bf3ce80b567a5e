/*
 * Tests ReplayBus, which plays a parsed recording of a unit's exchanges back as a simulated bus,
 * along with the recording parser and loader. Recordings are built as text from Header() and the
 * RecordedWriteLine and RecordedReadLine helpers, parsed, and handed to a ReplayBus with a pace;
 * each test then writes and reads through an opened port and checks Verdict or Divergence. Paced
 * hands the bus a virtual clock's wait and now functions, so recorded timing is checked without
 * sleeping. The parser tests pin the exact reason given for each bad input and bound how much of
 * an endless source is read.
 */
#include "sim/replay_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "device/recording.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Value-initialised first, so only what EncodeCommand sets differs from zero.
HidReport Request(std::uint8_t code) {
    HidReport report{};
    EncodeCommand(report, code);
    return report;
}

// The node /dev/hidraw1 and vendor id 0x0079 given here are what Enumerate later lists and Open
// accepts.
std::string Header() {
    return RecordingHeaderLine({"p", "V1.15", true, std::string(64, 'a'), "S"},
                               {"/dev/hidraw1", 0x0079, 0x1836, {}, {}, {}});
}

// A parse failure is reported with the parser's reason, and an empty Recording comes back so the
// caller can still run.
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

// No real sleep: each wait records how far its end lies from now, then moves now to that end. Both
// lambdas hold clock by reference, so clock must outlive the returned bus.
ReplayBus Paced(const std::string& text, ReplayPace pace, VirtualClock& clock) {
    return ReplayBus(
        Parse(text), pace,
        [&clock](Clock::time_point until, qv::StopToken) {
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
    // Times in microseconds: write at 1000, its answer at 3500, the next write at 4000, and a
    // time-out recorded 2000000 after that write.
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
        // Time the program spends is taken off the recorded gap: the answer came 2500 after the
        // write, less 300, so the recorded pace waits 2200.
        clock.now += microseconds(300);  // the program's own time
        EXPECT_EQ(port->Read(in, clock.now + std::chrono::seconds(1), {}), ReadResult::kAnswered);
        // The second write was recorded 500 after the answer, less 100, so a wait of 400 comes
        // before it.
        clock.now += microseconds(100);
        ASSERT_TRUE(port->Write(info));
        // The time-out was recorded 2 s after the write, but the wait stops at this read's 1000 ms
        // deadline.
        EXPECT_EQ(port->Read(in, clock.now + std::chrono::milliseconds(1000), {}),
                  ReadResult::kTimedOut);
        // An empty verdict: every exchange played as recorded.
        EXPECT_EQ(bus.Verdict(), "");
        if (pace == ReplayPace::kFast) {
            // The fast pace never calls the wait function.
            EXPECT_TRUE(clock.waits.empty());
        } else {
            EXPECT_EQ(clock.waits,
                      (std::vector<Clock::duration>{microseconds(2200), microseconds(400),
                                                    std::chrono::milliseconds(1000)}));
        }
    }
}

TEST(ReplayBus, TheFirstStrayRequestSilencesTheUnitAndIsNamed) {
    const HidReport info = Request(CMD_READ_INFO);
    const std::string text = Header() + "\n" + RecordedWriteLine(1, info, true) + "\n" +
                             RecordedReadLine(2, ReadResult::kAnswered, info, 0) + "\n";
    // Differs only in byte 0, which the verdict names as the report id.
    HidReport other = info;
    other[0] = 0x01;
    const struct {
        std::vector<HidReport> writes;
        int readsBetween;
        std::string verdict;
    } cases[] = {
        {{other},
         0,
         "replay: write 1, the request for the unit's version (line 2 of the recording), "
         "differs at the report id: recorded 0x00, sent 0x01; the recorded unit answers no "
         "more"},
        {{info, info},
         0,
         "replay: write 2 (line 3 of the recording) was sent where the recording reads an "
         "answer; the recorded unit answers no more"},
        {{info, info},
         1,
         "replay: write 2 goes past the end of the recording, which has 1; the recorded unit "
         "answers no more"},
        {{info},
         0,
         "replay: the run ended at line 3 of the recording's 3, after write 1; the rest "
         "was not played"},
    };
    for (const auto& c : cases) {
        ReplayBus bus(Parse(text), ReplayPace::kFast);
        auto port = bus.Open("/dev/hidraw1");
        HidReport in{};
        // The second case sends the second write where the recording has the answer; the third
        // reads that answer first, so the second write runs past the end. The fourth stops after
        // one write, leaving the answer unplayed.
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            port->Write(c.writes[i]);
            if (i == 0 && c.readsBetween > 0) port->Read(in, Clock::now(), {});
        }
        EXPECT_EQ(bus.Verdict(), c.verdict);
        // Only a divergence is followed by the check that the unit stays silent.
        if (bus.Divergence().empty()) continue;
        in = {};
        // A deadline of now: the silenced unit gives a time-out at once instead of the recorded
        // answer.
        EXPECT_EQ(port->Read(in, Clock::now(), {}), ReadResult::kTimedOut) << c.verdict;
    }
}

// A request is held to the recording in the bytes the protocol defines, and
// only in those; the first that differs is named by what the request asks.
TEST(ReplayBus, RequestsAreComparedOnWhatTheProtocolDefines) {
    HidReport erase{};
    EncodeErasePage(erase, 3 * 512, 3);
    // Each report starts as a copy of the one before, so bytes its encoder leaves alone keep the
    // earlier report's values, which the zeroed case then overwrites.
    HidReport chunk = erase;
    // One set byte, payload byte 63, so a changed chunk shows up at the end of the payload.
    std::uint8_t bytes[kPayloadSize] = {};
    bytes[63] = 0x11;
    EncodeDataChunk(chunk, bytes);
    HidReport write = chunk;
    EncodeCommand(write, CMD_WRITE_PAGE);
    HidReport checksum = write;
    EncodeReadChecksum(checksum, 3 * 512);
    const std::vector<HidReport> recorded{erase, chunk, write, checksum};
    std::string text = Header() + "\n";
    for (const HidReport& r : recorded) text += RecordedWriteLine(1, r, true) + "\n";

    // What another program may leave in the undefined bytes.
    std::vector<HidReport> zeroed(recorded.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) zeroed[i] = recorded[i];
    std::fill(zeroed[0].begin() + Payload(9), zeroed[0].end(), 0xEE);
    std::fill(zeroed[2].begin() + Payload(4), zeroed[2].end(), 0x00);
    std::fill(zeroed[3].begin() + Payload(9), zeroed[3].end(), 0x00);
    // A copy of the recorded sequence with one byte of one report set to value.
    const auto changed = [&](std::size_t which, std::size_t byte, std::uint8_t value) {
        std::vector<HidReport> sent = recorded;
        sent[which][byte] = value;
        return sent;
    };
    const struct {
        std::vector<HidReport> sent;
        std::string divergence;
    } cases[] = {
        {zeroed, ""},
        {changed(0, Payload(8), 4),
         "replay: write 1, the erase of page 3 (line 2 of the recording), differs at payload "
         "byte 8: recorded 0x03, sent 0x04; the recorded unit answers no more"},
        {changed(1, Payload(63), 0),
         "replay: write 2, data chunk 1 of page 3 (line 3 of the recording), differs at "
         "payload byte 63: recorded 0x11, sent 0x00; the recorded unit answers no more"},
        {changed(2, Payload(3), 0),
         "replay: write 3, the write of page 3 (line 4 of the recording), differs at payload "
         "byte 3: recorded 0x1B, sent 0x00; the recorded unit answers no more"},
        {changed(3, Payload(5), 0x08),
         "replay: write 4, the checksum request for page 3 (line 5 of the recording), differs "
         "at payload byte 5: recorded 0x06, sent 0x08; the recorded unit answers no more"},
    };
    for (const auto& c : cases) {
        ReplayBus bus(Parse(text), ReplayPace::kFast);
        auto port = bus.Open("/dev/hidraw1");
        // The recording holds only writes, so all four are sent with no reads between.
        for (const HidReport& r : c.sent) port->Write(r);
        EXPECT_EQ(bus.Divergence(), c.divergence);
    }
}

// Enumerate lists the single unit from the header. Opening any other node fails as gone, a second
// open while a port is held fails as busy, and releasing the port lets the node be opened again.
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

// A failed read recorded with a length of 8 plays back as a failed read whose ShortAnswerLength is
// 8.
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

// The header with one field's text replaced by `value`.
std::string HeaderWith(const std::string& field, const std::string& value) {
    std::string header = Header();
    const std::size_t at = header.find("\"" + field + "\":");
    EXPECT_NE(at, std::string::npos) << field;
    // Skips the opening quote, the name, the closing quote and the colon, so begin is the value's
    // first character; with no space after the colon.
    const std::size_t begin = at + field.size() + 3;
    std::size_t end = begin;
    // A string value ends after its closing quote (escaped quotes are not looked for); anything
    // else ends at the next comma or closing brace. For "format":1, the value 1 runs up to the
    // comma.
    if (header[begin] == '"') {
        end = header.find('"', begin + 1) + 1;
    } else {
        end = header.find_first_of(",}", begin);
    }
    return header.replace(begin, end - begin, value);
}

TEST(ParseRecording, SaysWhichLineAndFieldIsWrong) {
    const std::string ok = RecordedWriteLine(1, Request(CMD_READ_INFO), true);
    // A read line whose report is 130 zero hex digits, that is 65 bytes; its opening brace is cut
    // off below (substr(1)) so that a "us" field can be put in front.
    const std::string read =
        R"({"dir":"in","outcome":"read","report":")" + std::string(130, '0') + "\"";
    const std::string head = Header() + "\n";
    const struct {
        std::string text, why;
    } cases[] = {
        {"", "empty"},
        {"\n\n", "empty"},
        {"{\"recording\":\"other\"}\n", "line 1: not a recording of a Quorvel unit"},
        {"[1,2]\n", "line 1: not a recording of a Quorvel unit"},
        // Each header field of the wrong type, or out of its range.
        {HeaderWith("recording", "7") + "\n", "line 1: not a recording of a Quorvel unit"},
        {HeaderWith("format", "\"1\"") + "\n",
         "line 1: \"format\" is not one this program reads (1 to 2)"},
        {HeaderWith("format", "1.5") + "\n",
         "line 1: \"format\" is not one this program reads (1 to 2)"},
        {HeaderWith("format", "99") + "\n",
         "line 1: \"format\" is not one this program reads (1 to 2)"},
        {HeaderWith("testImage", "\"yes\"") + "\n",
         "line 1: \"testImage\" is a string, not true or false"},
        {HeaderWith("port", "12") + "\n", "line 1: \"port\" is a number, not a string"},
        {HeaderWith("serial", "null") + "\n", "line 1: \"serial\" is null, not a string"},
        {HeaderWith("node", "\"\"") + "\n", "line 1: \"node\" is empty"},
        {HeaderWith("vendorId", "\"79\"") + "\n",
         "line 1: \"vendorId\" is not a USB id such as 0x0079"},
        {HeaderWith("productId", "\"0x18360\"") + "\n",
         "line 1: \"productId\" is not a USB id such as 0x0079"},
        {HeaderWith("imageSha256", "0") + "\n",
         "line 1: \"imageSha256\" is a number, not a string"},
        {HeaderWith("program", "[]") + "\n", "line 1: \"program\" is an array, not a string"},
        // The exchanges.
        {head + "not json\n", "line 2: not JSON"},
        {head + "\n\"text\"\n", "line 3: not a JSON object"},
        {head + ok + "\n{\"us\":2,\"dir\":\"in\",\"outcome\":\"lost\"}\n",
         "line 3: the \"outcome\" of a read is none of read, timed out, failed, short, stopped, "
         "dropped"},
        {head + "{\"us\":2,\"dir\":\"out\",\"outcome\":\"read\",\"report\":\"00\"}\n",
         "line 2: the \"outcome\" of a write is neither written nor failed"},
        {head + "{\"us\":2,\"dir\":\"up\",\"outcome\":\"read\"}\n",
         "line 2: \"dir\" is neither in nor out"},
        {head + "{\"us\":2,\"dir\":\"out\",\"outcome\":\"written\",\"report\":\"0000\"}\n",
         "line 2: a report is 65 bytes, not 2"},
        {head + "{\"us\":2,\"dir\":\"out\",\"outcome\":\"written\",\"report\":\"000\"}\n",
         "line 2: \"report\" has an odd number of hex digits (3)"},
        {head + "{\"us\":2,\"dir\":\"out\",\"outcome\":\"written\",\"report\":7}\n",
         "line 2: \"report\" is a number, not a string"},
        {head + std::string(ok).replace(ok.find("00a5"), 4, "zza5") + "\n",
         "line 2: a report holds something other than hex"},
        {head + "{\"dir\":\"out\"}\n", "line 2: no \"us\""},
        // Times: whole, not negative, not beyond any run, never backwards.
        {head + "{\"us\":1.0," + read.substr(1) + "}\n",
         "line 2: \"us\" is a number, not a whole number"},
        {head + "{\"us\":-1," + read.substr(1) + "}\n",
         "line 2: \"us\" is out of range (0 to 1000000000000000)"},
        {head + "{\"us\":9223372036854775807," + read.substr(1) + "}\n",
         "line 2: \"us\" is out of range (0 to 1000000000000000)"},
        {head + "{\"us\":18446744073709551615," + read.substr(1) + "}\n",
         "line 2: \"us\" is out of range (0 to 1000000000000000)"},
        {head + "{\"us\":\"5\"," + read.substr(1) + "}\n",
         "line 2: \"us\" is a string, not a whole number"},
        {head + "{\"us\":5," + read.substr(1) + "}\n{\"us\":4," + read.substr(1) + "}\n",
         "line 3: \"us\" goes back in time, to before the line above"},
        {head + "{\"us\":5,\"dir\":\"in\",\"outcome\":\"short\",\"length\":64}\n",
         "line 2: \"length\" is out of range (1 to 63)"},
        {head + "{\"us\":5,\"dir\":\"in\",\"outcome\":\"short\",\"length\":true}\n",
         "line 2: \"length\" is true or false, not a whole number"},
        {head + "{\"us\":5,\"dir\":\"in\",\"outcome\":\"dropped\",\"count\":-2}\n",
         "line 2: \"count\" is out of range (0 to 1000000)"},
        {[] {
             // Renames the nine-character key "command", quotes included, so the header lacks that
             // field.
             std::string h = Header();
             return h.replace(h.find("\"command\""), 9, "\"comment\"") + "\n";
         }(),
         "line 1: no \"command\""},
        // The result, last.
        {head + "{\"us\":5,\"result\":\"OK\",\"exit\":300}\n",
         "line 2: \"exit\" is out of range (0 to 255)"},
        {head + "{\"us\":5,\"result\":\"OK\",\"exit\":0}\n" + ok + "\n",
         "line 3: comes after the recording's result"},
        // A line cut off where the file ends is no header.
        {"{\"recording\":\"Quorvel", "line 1: not JSON (cut off: the file ends in it)"},
    };
    // Each case must fail, and with exactly the reason given.
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        std::string why;
        EXPECT_FALSE(ParseRecording(in, why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// Whatever the source, reading stops within the bounds of a recording: an
// endless line (a device of zeros) at its first bytes, an endless file of
// short lines at its size.
TEST(ParseRecording, ReadsNoFurtherThanARecordingCanBe) {
    std::size_t given = 0;
    // A source that never ends: it fills every buffer with the given character and counts the
    // bytes handed out.
    const auto endless = [&given](char fill) {
        return [&given, fill](char* into, std::size_t size) -> std::ptrdiff_t {
            std::fill(into, into + size, fill);
            given += size;
            return static_cast<std::ptrdiff_t>(size);
        };
    };
    std::string why;
    // With zeros there is never a newline, so the first line passes the 16384-byte limit.
    EXPECT_FALSE(ParseRecordingBytes(endless('\0'), why));
    EXPECT_EQ(why, "line 1: longer than 16384 bytes: not a line of a recording");
    // Allows for reading ahead in blocks, but not for reading on past the line limit.
    EXPECT_LE(given, 2 * kLongestRecordingLineBytes + 64 * 1024);
    given = 0;
    // With newlines every line is empty, so only the limit on the whole recording ends the
    // reading.
    EXPECT_FALSE(ParseRecordingBytes(endless('\n'), why));
    EXPECT_EQ(why, "larger than 64 MiB: not a recording");
    // At most one byte past the largest recording, the byte that shows the limit was passed.
    EXPECT_LE(given, kLargestRecordingBytes + 1);
    // A source that reports a read error at once.
    EXPECT_FALSE(ParseRecordingBytes([](char*, std::size_t) -> std::ptrdiff_t { return -1; }, why));
    EXPECT_EQ(why, "cannot be read");
}

// A file cut off in its last line (a program killed, a disk full) plays up
// to the line before; a line that is whole but wrong is still refused.
TEST(ParseRecording, ALastLineCutOffIsLeftOut) {
    const std::string write = RecordedWriteLine(1, Request(CMD_READ_INFO), true);
    const std::string text = Header() + "\n" + write + "\n" + write + "\n";
    // Cut after 5 characters, or one short of the full line: either way the last line is
    // incomplete.
    for (const std::size_t cut : {std::size_t{5}, write.size() - 1}) {
        std::istringstream in(text + write.substr(0, cut));
        std::string why;
        const std::optional<Recording> recording = ParseRecording(in, why);
        ASSERT_TRUE(recording) << why;
        EXPECT_EQ(recording->exchanges.size(), 2u);
        EXPECT_EQ(recording->cutAtLine, 4u);
        EXPECT_EQ(recording->lines, 3u);
    }
    // Whole, but for its line end: it is played.
    std::istringstream unended(text + write);
    std::string why;
    const std::optional<Recording> recording = ParseRecording(unended, why);
    ASSERT_TRUE(recording) << why;
    EXPECT_EQ(recording->exchanges.size(), 3u);
    // Zero: nothing was cut off.
    EXPECT_EQ(recording->cutAtLine, 0u);
}

#ifndef _WIN32
// What is no recording file is said so at once, and nothing waits for it.
TEST(LoadRecording, RefusesWhatIsNoFileAtOnce) {
    const std::string dir = ::testing::TempDir();
    // The process id keeps concurrent runs from sharing one fifo.
    const std::string fifo = dir + "/qv-replay-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, why;
    } cases[] = {
        {dir, "is a directory"},
        {"/dev/zero", "is a device, not a file"},
        {fifo, "empty: a pipe that nothing was written to"},
        {dir + "/qv-no-such-recording", "No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(LoadRecording(c.path, why)) << c.path;
        EXPECT_EQ(why, c.why) << c.path;
    }
    unlink(fifo.c_str());
}
#endif

}  // namespace
}  // namespace qv::sim
