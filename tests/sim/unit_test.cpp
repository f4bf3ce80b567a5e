#include "sim/simulated_unit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "sim/crc16.h"
#include "sim/sim_bus.h"

namespace qv::sim {
namespace {

using namespace std::chrono_literals;

TEST(Crc16CcittFalse, MatchesTheCheckValue) {
    const char* check = "123456789";
    EXPECT_EQ(Crc16CcittFalse(reinterpret_cast<const std::uint8_t*>(check), 9), 0x29B1);
    EXPECT_EQ(Crc16CcittFalse(nullptr, 0), 0xFFFF);
}

// Talks to a unit through a port, as the link does.
struct Host {
    explicit Host(std::shared_ptr<SimulatedUnit> u) : unit(std::move(u)) {
        bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
        port = bus->Open("/dev/hidraw0");
    }
    bool Send(const HidReport& r) { return port->Write(r); }
    ReadResult Read(HidReport& r) {
        return port->Read(r, std::chrono::steady_clock::now() + 100ms, {});
    }
    bool Command(std::uint8_t code) {
        EncodeCommand(out, code);
        return Send(out);
    }
    void WritePage(std::uint32_t page, const std::uint8_t* data, bool commit = true) {
        EncodeErasePage(out, page * 512, static_cast<std::uint8_t>(page));
        ASSERT_TRUE(Send(out));
        ASSERT_EQ(Read(in), ReadResult::kAnswered);
        for (int c = 0; c < 8; ++c) {
            EncodeDataChunk(out, data + c * 64);
            ASSERT_TRUE(Send(out));
        }
        if (!commit) return;
        ASSERT_TRUE(Command(CMD_WRITE_PAGE));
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
};

std::array<std::uint8_t, 512> Pattern(std::uint8_t seed) {
    std::array<std::uint8_t, 512> p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed + i * 31);
    return p;
}

TEST(SimulatedUnit, StoresPagesAndReportsTheCrcOfItsFlash) {
    Host h(std::make_shared<SimulatedUnit>(0x002C, 0x0110));
    const auto main = Pattern(7), trailer = Pattern(9);
    h.WritePage(5, main.data());
    h.WritePage(250, trailer.data(), /*commit=*/false);

    EXPECT_EQ(h.unit->FlashPage(5), main);
    EXPECT_TRUE(h.unit->PageCommitted(5));
    EXPECT_EQ(h.unit->FlashPage(250), trailer);
    EXPECT_FALSE(h.unit->PageCommitted(250));
    EXPECT_EQ(h.Checksum(5), Crc16CcittFalse(main.data(), 512));
    std::array<std::uint8_t, 512> blank;
    blank.fill(0xFF);
    EXPECT_EQ(h.unit->FlashPage(6), blank);
    EXPECT_EQ(h.Checksum(6), Crc16CcittFalse(blank.data(), 512));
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

TEST(SimulatedUnit, ReportsTheNewVersionAfterTheLastTrailerPage) {
    Host h(std::make_shared<SimulatedUnit>(0x002C, 0x0110));
    h.unit->SetVersionAfterUpdate(0x0115);
    const auto data = Pattern(1);
    h.WritePage(0, data.data());
    EXPECT_EQ(h.unit->Version(), 0x0110);
    h.WritePage(255, data.data(), /*commit=*/false);
    EXPECT_EQ(h.unit->Version(), 0x0115);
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
    Host h(std::make_shared<SimulatedUnit>());
    h.unit->SetFrameTiming(true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(h.Command(CMD_READ_INFO));
        ASSERT_EQ(h.Read(h.in), ReadResult::kAnswered);
    }
    // Ten writes and ten answers need at least twenty frames.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              20 * SimulatedUnit::kFrame - SimulatedUnit::kFrame);
}

}  // namespace
}  // namespace qv::sim
