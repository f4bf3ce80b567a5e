#include "sim/simulated_unit.h"

#include <gtest/gtest.h>

#include <cstring>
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
    ReadResult Read(HidReport& r) { return port->Read(r, std::chrono::steady_clock::now() + 100ms, {}); }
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
        bool sameChecksum;
    };
    for (const Case& c : {Case{"none", {}, true}, Case{"wrong checksum of page 4", {.wrongChecksumPage = 4}, false},
                          Case{"wrong checksum of another page", {.wrongChecksumPage = 5}, true},
                          Case{"chunk 3 corrupted", {.corruptChunkAt = 3}, false}}) {
        SCOPED_TRACE(c.what);
        Host h(std::make_shared<SimulatedUnit>());
        h.unit->SetFaultPlan(c.plan);
        h.WritePage(4, data.data());
        EXPECT_EQ(h.Checksum(4) == good, c.sameChecksum);
    }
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
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20 * SimulatedUnit::kFrame - SimulatedUnit::kFrame);
}

}  // namespace
}  // namespace qv::sim
