#include "sim/simulated_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "sim/crc16.h"
#include "sim/sim_bus.h"

namespace qv::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Crc16CcittFalse, MatchesTheCheckValue) {
    const char* check = "123456789";
    EXPECT_EQ(Crc16CcittFalse(reinterpret_cast<const std::uint8_t*>(check), 9), 0x29B1);
    EXPECT_EQ(Crc16CcittFalse(nullptr, 0), 0xFFFF);
}

// Talks to a unit through a port, as the link does. What it sends keeps the
// unit's protocol, unless a test means to break it.
struct Host {
    explicit Host(std::shared_ptr<SimulatedUnit> u) : unit(std::move(u)) {
        bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
        port = bus->Open("/dev/hidraw0");
    }
    ~Host() {
        if (!breaksProtocol) {
            EXPECT_THAT(unit->Violations(), IsEmpty());
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    bool Send(const HidReport& r) { return port->Write(r); }
    ReadResult Read(HidReport& r) {
        return port->Read(r, std::chrono::steady_clock::now() + 100ms, {});
    }
    bool Command(std::uint8_t code) {
        EncodeCommand(out, code);
        return Send(out);
    }
    // Erases the page and sends its 8 chunks; a main page is then committed.
    void WritePage(std::uint32_t page, const std::uint8_t* data, bool commit = true) {
        Erase(page);
        for (int c = 0; c < 8; ++c) {
            EncodeDataChunk(out, data + c * 64);
            ASSERT_TRUE(Send(out));
        }
        if (!commit) return;
        ASSERT_TRUE(Command(CMD_WRITE_PAGE));
        ASSERT_EQ(Read(in), ReadResult::kAnswered);
    }
    void Erase(std::uint32_t page) {
        EncodeErasePage(out, page * 512,
                        static_cast<std::uint8_t>(page >= 248 ? page - 248 : page));
        ASSERT_TRUE(Send(out));
        ASSERT_EQ(Read(in), ReadResult::kAnswered);
    }
    std::uint32_t Checksum(std::uint32_t page) {
        EncodeReadChecksum(out, page * 512);
        EXPECT_TRUE(Send(out));
        EXPECT_EQ(Read(in), ReadResult::kAnswered);
        return DecodeChecksum(in);
    }

    std::shared_ptr<SimulatedUnit> unit;
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    std::unique_ptr<HidPort> port;
    HidReport out{}, in{};
    bool breaksProtocol = false;
};

std::array<std::uint8_t, 512> Pattern(std::uint8_t seed) {
    std::array<std::uint8_t, 512> p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed + i * 31);
    return p;
}

TEST(SimulatedUnit, StoresPagesAndReportsTheCrcOfWhatWasCommitted) {
    Host h(std::make_shared<SimulatedUnit>(0x002C, 0x0110));
    auto main = Pattern(7);
    const auto trailer = Pattern(9);
    // Data is data, whatever it looks like: a chunk that reads as a
    // write-page request, and one that reads as an erase.
    EncodeCommand(h.out, CMD_WRITE_PAGE);
    std::copy_n(h.out.begin() + 1, 4, main.begin());
    EncodeErasePage(h.out, 0, 0);
    std::copy_n(h.out.begin() + 1, 9, main.begin() + 64);
    std::array<std::uint8_t, 512> blank;
    blank.fill(0xFF);
    const std::uint32_t blankSum = Crc16CcittFalse(blank.data(), 512);

    h.WritePage(5, main.data(), /*commit=*/false);
    EXPECT_EQ(h.unit->FlashPage(5), main);
    EXPECT_FALSE(h.unit->PageCommitted(5));
    EXPECT_EQ(h.Checksum(5), blankSum) << "programmed, not yet committed";
    ASSERT_TRUE(h.Command(CMD_KEEP_ALIVE));  // allowed between the chunks and the commit
    ASSERT_TRUE(h.Command(CMD_WRITE_PAGE));
    ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);
    EXPECT_TRUE(h.unit->PageCommitted(5));
    EXPECT_EQ(h.Checksum(5), Crc16CcittFalse(main.data(), 512));

    // A trailer page is never committed: its content is what was programmed.
    h.WritePage(250, trailer.data(), /*commit=*/false);
    EXPECT_EQ(h.unit->FlashPage(250), trailer);
    EXPECT_FALSE(h.unit->PageCommitted(250));
    EXPECT_EQ(h.Checksum(250), blankSum);

    // An erase takes a committed page back to blank.
    h.Erase(5);
    EXPECT_FALSE(h.unit->PageCommitted(5));
    EXPECT_EQ(h.unit->FlashPage(5), blank);
    EXPECT_EQ(h.unit->FlashPage(6), blank);
}

// What the unit cannot take as sent: recorded with the write's index, and
// answered with nothing.
TEST(SimulatedUnit, RecordsEveryRequestAgainstItsProtocolAndAnswersNothing) {
    const auto data = Pattern(5);
    struct Case {
        const char* what;
        std::function<void(Host&)> before;  // legal traffic first
        std::function<void(HidReport&)> request;
        const char* violation;
    };
    const auto page4 = [&](Host& h) { h.WritePage(4, data.data(), /*commit=*/false); };
    const auto committed4 = [&](Host& h) { h.WritePage(4, data.data()); };
    const std::function<void(Host&)> nothing;
    std::array<std::uint8_t, 512> blank;
    blank.fill(0xFF);
    const Case cases[] = {
        {"write-page with no page erased", nothing,
         [](HidReport& r) { EncodeCommand(r, CMD_WRITE_PAGE); },
         "write 0: CMD_WRITE_PAGE before the 8 chunks of an erased page"},
        {"a second write-page", committed4, [](HidReport& r) { EncodeCommand(r, CMD_WRITE_PAGE); },
         "write 10: CMD_WRITE_PAGE before the 8 chunks of an erased page"},
        {"a 9th chunk", page4, [&](HidReport& r) { EncodeDataChunk(r, data.data()); },
         "write 9: no command word after the 8 chunks of page 4: a 9th chunk"},
        {"a chunk where no page was erased", committed4,
         [&](HidReport& r) { EncodeDataChunk(r, data.data() + 64); },
         "write 10: no command word where a request was due"},
        {"an unknown command", nothing, [](HidReport& r) { EncodeCommand(r, 0xE6); },
         "write 0: unknown command 0xE6"},
        {"main page erased with another page's counter", nothing,
         [](HidReport& r) { EncodeErasePage(r, 5 * 512, 6); },
         "write 0: CMD_ERASE_PAGE of page 5 with page counter 6 (5 expected)"},
        {"trailer page erased with its page number as counter", nothing,
         [](HidReport& r) { EncodeErasePage(r, 250 * 512, 250); },
         "write 0: CMD_ERASE_PAGE of page 250 with page counter 250 (2 expected)"},
        {"a page between the regions", nothing,
         [](HidReport& r) { EncodeErasePage(r, 83 * 512, 83); },
         "write 0: CMD_ERASE_PAGE of page 83, outside the main and trailer regions"},
        {"an erase address inside a page", nothing,
         [](HidReport& r) { EncodeErasePage(r, 5 * 512 + 4, 5); },
         "write 0: CMD_ERASE_PAGE of address 0xA04, no page of the flash"},
        {"a checksum request without its 1", nothing,
         [](HidReport& r) {
             EncodeReadChecksum(r, 4 * 512);
             r[Payload(8)] = 0;
         },
         "write 0: CMD_READ_CHECKSUM with 0 in payload byte 8 (1 expected)"},
        {"a checksum of an address past the flash", nothing,
         [](HidReport& r) { EncodeReadChecksum(r, 256 * 512); },
         "write 0: CMD_READ_CHECKSUM of address 0x20000, no page of the flash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h(std::make_shared<SimulatedUnit>());
        h.breaksProtocol = true;
        if (c.before) c.before(h);
        ASSERT_THAT(h.unit->Violations(), IsEmpty());
        const bool committed = h.unit->PageCommitted(4);
        c.request(h.out);
        EXPECT_TRUE(h.Send(h.out)) << "the transfer itself goes through";
        EXPECT_THAT(h.unit->Violations(), ElementsAre(c.violation));
        EXPECT_FALSE(h.unit->NextAnswerAt(h.unit->Generation()).has_value()) << "it was answered";
        // Nothing was done on its word either: no page erased or committed.
        EXPECT_EQ(h.unit->FlashPage(4), c.before ? data : blank) << "page 4 changed";
        EXPECT_EQ(h.unit->PageCommitted(4), committed);
    }
}

// An erase answers once the page is blank; until then the flash takes
// nothing, not even the page's chunks.
TEST(SimulatedUnit, ARequestWhileAnEraseRunsIsAViolation) {
    const auto data = Pattern(2);
    for (const bool waitForTheAnswer : {true, false}) {
        SCOPED_TRACE(waitForTheAnswer ? "after the erase answer" : "before it");
        Host h(std::make_shared<SimulatedUnit>());
        h.breaksProtocol = !waitForTheAnswer;
        h.unit->SetVirtualTime(true);
        h.unit->SetAnswerTiming({1500us, 25ms});
        EncodeErasePage(h.out, 4 * 512, 4);
        ASSERT_TRUE(h.Send(h.out));
        if (waitForTheAnswer) {
            ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);
        }
        for (int c = 0; c < 8; ++c) {
            EncodeDataChunk(h.out, data.data() + c * 64);
            ASSERT_TRUE(h.Send(h.out));
        }
        ASSERT_TRUE(h.Command(CMD_WRITE_PAGE));
        if (waitForTheAnswer) {
            EXPECT_THAT(h.unit->Violations(), IsEmpty());
            EXPECT_EQ(h.unit->FlashPage(4), data);
            continue;
        }
        EXPECT_THAT(h.unit->Violations(),
                    Contains("write 1: arrived while page 4 was still being erased"));
        EXPECT_EQ(h.unit->Violations().size(), 9u) << "8 chunks and the write-page";
        EXPECT_FALSE(h.unit->PageCommitted(4));
    }
}

TEST(SimulatedUnit, AnswersReadInfoAndNothingForKeepAlive) {
    Host h(std::make_shared<SimulatedUnit>(0x002D, 0x0A03));
    ASSERT_TRUE(h.Command(CMD_KEEP_ALIVE));
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);
    EXPECT_EQ(DecodeReadInfo(h.in).type, 0x002D);
    EXPECT_EQ(DecodeReadInfo(h.in).version, 0x0A03);
    EXPECT_EQ(h.Read(h.in), ReadResult::kTimedOut);
}

TEST(SimulatedUnit, FaultsInTransit) {
    const auto data = Pattern(3);
    const std::uint32_t good = Crc16CcittFalse(data.data(), 512);
    struct Case {
        const char* what;
        FaultPlan plan;
        std::optional<std::uint32_t> checksum;  // empty: anything but the right one
    };
    const Case cases[] = {
        {"none", {}, good},
        {"wrong checksum of page 4", {.wrongChecksumPage = 4}, good + 1},
        {"wrong checksum of another page", {.wrongChecksumPage = 5}, good},
        {"high bytes on page 4", {.checksumHighBytesPage = 4}, good | kChecksumHighBytes},
        {"high bytes on another page", {.checksumHighBytesPage = 5}, good},
        {"chunk 3 corrupted", {.corruptChunkAt = 3}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h(std::make_shared<SimulatedUnit>());
        h.unit->SetFaultPlan(c.plan);
        h.WritePage(4, data.data());
        if (c.checksum) {
            EXPECT_EQ(h.Checksum(4), *c.checksum);
        } else {
            EXPECT_NE(h.Checksum(4), good);
        }
    }
}

// When the answer to each kind of request is ready, taken from the unit's
// own schedule rather than from how long a read happened to wait.
TEST(SimulatedUnit, AnswerTimingHoldsEachAnswerBackByItsKind) {
    const AnswerTiming slow{1500us, 25ms};
    struct Case {
        const char* what;
        AnswerTiming timing;
        std::uint8_t code;
        std::chrono::microseconds after;
    };
    const auto page = Pattern(4);
    const Case cases[] = {
        {"no timing: read-info", {}, CMD_READ_INFO, 0us},
        {"no timing: erase", {}, CMD_ERASE_PAGE, 0us},
        {"read-info", slow, CMD_READ_INFO, 1500us},
        {"write page", slow, CMD_WRITE_PAGE, 1500us},
        {"read checksum", slow, CMD_READ_CHECKSUM, 1500us},
        {"erase: once the page is blank", slow, CMD_ERASE_PAGE, 1500us + 25ms},
        {"the realistic model's erase", kRealisticTiming, CMD_ERASE_PAGE,
         kRealisticTiming.latency + kRealisticTiming.eraseTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h(std::make_shared<SimulatedUnit>());
        h.unit->SetAnswerTiming(c.timing);
        // A write-page needs a page to commit.
        if (c.code == CMD_WRITE_PAGE) h.WritePage(7, page.data(), /*commit=*/false);
        if (c.code == CMD_ERASE_PAGE) {
            EncodeErasePage(h.out, 7 * 512, 7);
        } else if (c.code == CMD_READ_CHECKSUM) {
            EncodeReadChecksum(h.out, 7 * 512);
        } else {
            EncodeCommand(h.out, c.code);
        }
        const auto before = std::chrono::steady_clock::now();
        ASSERT_TRUE(h.Send(h.out));
        const auto after = std::chrono::steady_clock::now();
        const auto readyAt = h.unit->NextAnswerAt(h.unit->Generation());
        ASSERT_TRUE(readyAt.has_value());
        EXPECT_GE(*readyAt, before + c.after);
        EXPECT_LE(*readyAt, after + c.after);
        // A read that waits long enough gets it.
        EXPECT_EQ(h.port->Read(h.in, *readyAt + 1s, {}), ReadResult::kAnswered);
        EXPECT_EQ(CommandCodeOf(h.in), c.code);
    }
}

// In virtual time a read ends at once, with what real time would have given
// it; the unit's clock moves on by the wait it skipped.
TEST(SimulatedUnit, InVirtualTimeAReadEndsAtOnceAsItWouldHaveInRealTime) {
    const auto realStart = std::chrono::steady_clock::now();
    Host h(std::make_shared<SimulatedUnit>(0x002C, 0x0A03));
    h.unit->SetVirtualTime(true);
    h.unit->SetAnswerTiming({40s, 0s});
    const auto readWithin = [&](std::chrono::seconds timeout) {
        return h.port->Read(h.in, std::chrono::steady_clock::now() + timeout, {});
    };
    const auto clockAt = h.unit->Now();
    const auto movedBy = [&](auto from) {
        return std::chrono::duration_cast<std::chrono::seconds>(h.unit->Now() - from);
    };

    // Due within the deadline: answered, at its time.
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    EXPECT_EQ(readWithin(60s), ReadResult::kAnswered);
    EXPECT_EQ(movedBy(clockAt), 40s);

    // Due after the deadline: the read times out at it, and the answer goes
    // to the read after, a late one.
    const auto secondAt = h.unit->Now();
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    h.in = {};
    EXPECT_EQ(readWithin(30s), ReadResult::kTimedOut);
    EXPECT_EQ(movedBy(secondAt), 30s);
    ASSERT_TRUE(h.Command(CMD_KEEP_ALIVE));
    EXPECT_EQ(readWithin(30s), ReadResult::kAnswered);
    EXPECT_EQ(movedBy(secondAt), 40s);
    EXPECT_EQ(DecodeReadInfo(h.in).version, 0x0A03);

    // Never sent: the read times out at its deadline.
    h.unit->SetFaultPlan({.silentAnswerAt = 0});
    const auto thirdAt = h.unit->Now();
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    EXPECT_EQ(readWithin(60s), ReadResult::kTimedOut);
    EXPECT_EQ(movedBy(thirdAt), 60s);

    // Two minutes and more on the unit's clock; a guard against real waits.
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 20s);
}

// A late answer goes to the read after the one that waited for it, and the
// answers behind it queue up in order.
TEST(SimulatedUnit, ALateAnswerGoesToTheNextRead) {
    for (const auto delay : {0ms, 30ms}) {
        SCOPED_TRACE("late by " + std::to_string(delay.count()) + " ms");
        Host h(std::make_shared<SimulatedUnit>(0x002C, 0x0A03));
        h.unit->SetFaultPlan({.lateAnswerAt = 1, .lateAnswerDelay = delay});
        ASSERT_TRUE(h.Command(CMD_READ_INFO));
        ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);  // answer 0 is on time

        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(h.Command(CMD_READ_INFO));
        // Already past the delay or not, it is never this read's.
        EXPECT_EQ(h.port->Read(h.in, std::chrono::steady_clock::now() + 20ms, {}),
                  ReadResult::kTimedOut);
        EXPECT_GE(h.unit->NextAnswerAt(h.unit->Generation()).value(), sent + delay);
        EncodeReadChecksum(h.out, 0);
        ASSERT_TRUE(h.Send(h.out));
        ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);
        EXPECT_EQ(CommandCodeOf(h.in), CMD_READ_INFO);
        EXPECT_EQ(DecodeReadInfo(h.in).version, 0x0A03);
        ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);
        EXPECT_EQ(CommandCodeOf(h.in), CMD_READ_CHECKSUM);
        EXPECT_EQ(h.unit->ReadCount(), 3u);
    }
}

// A read the plan fails fails as its answer comes in, and the answer is lost:
// the unit's pace holds for the read after it as for any other.
TEST(SimulatedUnit, AFailedReadEndsAsItsAnswerComesAndLosesIt) {
    Host h(std::make_shared<SimulatedUnit>());
    h.unit->SetVirtualTime(true);
    h.unit->SetAnswerTiming({1500us, 25ms});
    h.unit->SetFaultPlan({.failReadAt = 0});
    const auto sent = h.unit->Now();
    EncodeErasePage(h.out, 4 * 512, 4);
    ASSERT_TRUE(h.Send(h.out));
    EXPECT_EQ(h.Read(h.in), ReadResult::kFailed);
    EXPECT_GE(h.unit->Now() - sent, 1500us + 25ms) << "failed before the page was blank";
    EXPECT_FALSE(h.unit->NextAnswerAt(h.unit->Generation()).has_value()) << "answer not lost";

    // With nothing on its way, it fails at once.
    h.unit->SetFaultPlan({.failReadAt = 0});
    const auto idle = h.unit->Now();
    EXPECT_EQ(h.Read(h.in), ReadResult::kFailed);
    EXPECT_LT(h.unit->Now() - idle, 50ms) << "waited for the deadline";
}

TEST(SimulatedUnit, AGarbageAnswerIsNoiseThatRepeatsWithItsSeed) {
    const auto answerWithSeed = [](std::uint32_t seed) {
        Host h(std::make_shared<SimulatedUnit>());
        h.unit->SetFaultPlan({.garbageAnswerAt = 1, .garbageSeed = seed});
        HidReport first{}, garbage{}, after{};
        EXPECT_TRUE(h.Command(CMD_READ_INFO));
        EXPECT_EQ(h.Read(first), ReadResult::kAnswered);
        EXPECT_TRUE(h.Command(CMD_READ_INFO));
        EXPECT_EQ(h.Read(garbage), ReadResult::kAnswered);
        EXPECT_TRUE(h.Command(CMD_READ_INFO));
        EXPECT_EQ(h.Read(after), ReadResult::kAnswered);
        // Only the chosen answer is noise.
        EXPECT_EQ(first, after);
        EXPECT_EQ(DecodeReadInfo(first).type, 0x002C);
        return garbage;
    };
    const HidReport a = answerWithSeed(7), b = answerWithSeed(7), c = answerWithSeed(8);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a[0], 0);  // still report id 0: only the payload is noise
    EXPECT_NE(CommandCodeOf(a), CMD_READ_INFO);
    EXPECT_NE(DecodeReadInfo(a).type, 0x002C);
    // Not a constant fill: the bytes differ among themselves.
    EXPECT_GT(std::set<std::uint8_t>(a.begin() + 1, a.end()).size(), 32u);
}

TEST(SimulatedUnit, AShortAnswerFailsASimPortReadAndReachesABridgeShort) {
    Host h(std::make_shared<SimulatedUnit>(0x002C, 0x0A03));
    h.unit->SetFaultPlan({.shortAnswerAt = 0});
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    HidReport before;
    before.fill(0x77);
    h.in = before;
    EXPECT_EQ(h.Read(h.in), ReadResult::kFailed);
    EXPECT_EQ(h.in, before);
    EXPECT_EQ(h.unit->ReadCount(), 0u);
    ASSERT_TRUE(h.Command(CMD_READ_INFO));  // the next answer is whole
    EXPECT_EQ(h.Read(h.in), ReadResult::kAnswered);

    // A caller that can pass a short transfer on gets the bytes the unit
    // sent and their number.
    h.unit->SetFaultPlan({.shortAnswerAt = 0, .shortAnswerLength = 6});
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    std::size_t length = 0;
    HidReport answer;
    answer.fill(0x77);
    ASSERT_EQ(h.unit->PortRead(h.unit->Generation(), answer,
                               std::chrono::steady_clock::now() + 100ms, {}, &length),
              ReadResult::kAnswered);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(CommandCodeOf(answer), CMD_READ_INFO);
    EXPECT_EQ(DecodeReadInfo(answer).type, 0x002C);
    EXPECT_EQ(answer[Payload(6)], 0);  // the version bytes did not come
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    ASSERT_EQ(h.unit->PortRead(h.unit->Generation(), answer,
                               std::chrono::steady_clock::now() + 100ms, {}, &length),
              ReadResult::kAnswered);
    EXPECT_EQ(length, kPayloadSize);
}

TEST(SimulatedUnit, AnUnplugFailsTheOldPortForGood) {
    Host h(std::make_shared<SimulatedUnit>());
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    h.unit->Unplug();
    EXPECT_EQ(h.Read(h.in), ReadResult::kFailed);
    EXPECT_FALSE(h.Command(CMD_KEEP_ALIVE));
    EXPECT_TRUE(h.bus->Enumerate().empty());
    h.unit->Plug();
    EXPECT_FALSE(h.Command(CMD_KEEP_ALIVE));
    h.port = h.bus->Open("/dev/hidraw0");
    EXPECT_TRUE(h.Command(CMD_KEEP_ALIVE));
}

TEST(SimulatedUnit, AnUnplugWakesAWaitingRead) {
    Host h(std::make_shared<SimulatedUnit>());
    h.unit->SetFaultPlan({.neverAnswer = true});
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    std::thread unplug([&] {
        while (h.unit->WriteCount() == 0) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(5ms);
        h.unit->Unplug();
    });
    EXPECT_EQ(h.port->Read(h.in, std::chrono::steady_clock::now() + std::chrono::hours(1), {}),
              ReadResult::kFailed);
    unplug.join();
}

TEST(SimulatedUnit, ReportsTheNewVersionOnlyAfterACompleteUpdate) {
    const auto data = Pattern(1);
    for (const int skipped : {-1, 40}) {
        SCOPED_TRACE(skipped < 0 ? "every main page committed" : "main page 40 left out");
        Host h(std::make_shared<SimulatedUnit>(0x002C, 0x0110));
        h.unit->SetVersionAfterUpdate(0x0115);
        for (std::uint32_t p = 0; p < kMainRegionPages; ++p) {
            if (static_cast<int>(p) != skipped) h.WritePage(p, data.data());
        }
        h.WritePage(254, data.data(), /*commit=*/false);
        EXPECT_EQ(h.unit->Version(), 0x0110);
        h.WritePage(255, data.data(), /*commit=*/false);
        EXPECT_EQ(h.unit->Version(), skipped < 0 ? 0x0115 : 0x0110);
    }
}

TEST(SimulatedUnit, FlagsExchangesOfTwoThreadsThatInterleave) {
    Host h(std::make_shared<SimulatedUnit>());
    ASSERT_TRUE(h.Command(CMD_READ_INFO));
    ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);
    std::thread([&] { h.Command(CMD_KEEP_ALIVE); }).join();
    EXPECT_FALSE(h.unit->SawInterleave());

    ASSERT_TRUE(h.Command(CMD_READ_INFO));  // answer not read yet
    std::thread([&] { h.Command(CMD_KEEP_ALIVE); }).join();
    EXPECT_TRUE(h.unit->SawInterleave());
}

TEST(SimulatedUnit, FrameTimingTakesAFramePerReport) {
    for (const bool virtualTime : {false, true}) {
        SCOPED_TRACE(virtualTime ? "virtual time" : "real time");
        Host h(std::make_shared<SimulatedUnit>());
        h.unit->SetFrameTiming(true);
        h.unit->SetVirtualTime(virtualTime);
        const auto start = h.unit->Now();
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(h.Command(CMD_READ_INFO));
            ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);
        }
        // Ten writes and ten answers need at least twenty frames.
        EXPECT_GE(h.unit->Now() - start, 20 * SimulatedUnit::kFrame - SimulatedUnit::kFrame);
    }
}

}  // namespace
}  // namespace qv::sim
