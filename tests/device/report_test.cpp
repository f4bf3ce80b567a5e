/*
 * Checks the HID report codec: command words and their framing, page requests, decoded answers and
 * FormatVersion. Encoders start from a report filled with 0xEE, so any byte they must leave alone
 * still shows it.
 */
#include "device/hid_report.h"

#include <gtest/gtest.h>

#include <numeric>

namespace qv {
namespace {

// Payload bytes from..to inclusive, hence the +1 on the end.
std::vector<std::uint8_t> PayloadBytes(const HidReport& r, std::size_t from, std::size_t to) {
    return {r.begin() + static_cast<long>(Payload(from)),
            r.begin() + static_cast<long>(Payload(to)) + 1};
}

TEST(CommandWord, EveryCodeHasTheFramingBytesAndItsComplement) {
    struct Case {
        std::uint8_t code;
        std::uint32_t word;
    };
    // The word is the first four payload bytes read little-endian: for CMD_READ_INFO, 0x1E5AE1A5
    // is A5, E1, 5A, 1E, so its code is 0xE1 and the complement 0x1E adds up to 0xFF.
    for (const Case c : {Case{CMD_READ_INFO, 0x1E5AE1A5}, Case{CMD_KEEP_ALIVE, 0x1D5AE2A5},
                         Case{CMD_ERASE_PAGE, 0x1C5AE3A5}, Case{CMD_WRITE_PAGE, 0x1B5AE4A5},
                         Case{CMD_READ_CHECKSUM, 0x1A5AE5A5}}) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(CommandWord(c.code), c.word);
        HidReport r;
        r.fill(0xEE);
        EncodeCommand(r, c.code);
        EXPECT_EQ(r[0], 0);
        EXPECT_EQ(r[Payload(0)], 0xA5);
        EXPECT_EQ(r[Payload(1)], c.code);
        EXPECT_EQ(r[Payload(2)], 0x5A);
        EXPECT_EQ(r[Payload(1)] + r[Payload(3)], 0xFF);
        EXPECT_EQ(CommandCodeOf(r), c.code);
        // A request without parameters leaves the rest of the report alone.
        for (std::size_t i = 4; i < kPayloadSize; ++i) EXPECT_EQ(r[Payload(i)], 0xEE);
    }
}

TEST(Decode, ReadInfoIsBigEndianAndChecksumLittleEndian) {
    HidReport r{};
    r[Payload(4)] = 0x00;
    r[Payload(5)] = 0x2C;
    r[Payload(6)] = 0x01;
    r[Payload(7)] = 0x15;
    const DeviceInfo info = DecodeReadInfo(r);
    EXPECT_EQ(info.type, 0x002C);
    EXPECT_EQ(info.version, 0x0115);

    // The checksum reads payload bytes 4 to 7 little-endian: E2, 6D, 0, 0 is 0x6DE2, which is
    // 28130. A top byte of 0x84 then shows that all 32 bits come back unsigned.
    r[Payload(4)] = 0xE2;
    r[Payload(5)] = 0x6D;
    r[Payload(6)] = 0x00;
    r[Payload(7)] = 0x00;
    EXPECT_EQ(DecodeChecksum(r), 28130u);

    r[Payload(4)] = 0x01;
    r[Payload(5)] = 0x02;
    r[Payload(6)] = 0x03;
    r[Payload(7)] = 0x84;
    EXPECT_EQ(DecodeChecksum(r), 0x84030201u);
}

TEST(Encode, PageRequestsCarryAddressAndCounter) {
    struct Case {
        const char* what;
        std::uint8_t code;
        std::uint32_t address;
        std::uint8_t counter;
        std::vector<std::uint8_t> bytes4to8;
    };
    // Bytes 4 to 7 hold the address little-endian and byte 8 the counter: 248 * 512 is 0x1F000,
    // written 00 F0 01 00. The checksum request here carries 1 in byte 8.
    const Case cases[] = {
        {"erase main page 3", CMD_ERASE_PAGE, 3 * 512, 3, {0x00, 0x06, 0x00, 0x00, 0x03}},
        {"erase first trailer page", CMD_ERASE_PAGE, 248 * 512, 0, {0x00, 0xF0, 0x01, 0x00, 0x00}},
        {"erase last main page", CMD_ERASE_PAGE, 0xA400, 82, {0x00, 0xA4, 0x00, 0x00, 82}},
        {"checksum of page 3", CMD_READ_CHECKSUM, 3 * 512, 0, {0x00, 0x06, 0x00, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HidReport r;
        r.fill(0xEE);
        if (c.code == CMD_ERASE_PAGE) {
            EncodeErasePage(r, c.address, c.counter);
        } else {
            EncodeReadChecksum(r, c.address);
        }
        EXPECT_EQ(CommandCodeOf(r), c.code);
        EXPECT_EQ(PayloadBytes(r, 4, 8), c.bytes4to8);
        EXPECT_EQ(r[Payload(9)], 0xEE);
    }
}

// A data chunk fills the payload, so the erase framing is gone and CommandCodeOf gives 0. Writing
// CMD_WRITE_PAGE afterwards changes only the first four payload bytes and keeps the chunk from
// byte 4 on.
TEST(Encode, WritePageAfterChunksKeepsTheLastChunkBehindItsCommandWord) {
    HidReport r{};
    EncodeErasePage(r, 0, 0);
    std::uint8_t chunk[kPayloadSize];
    std::iota(std::begin(chunk), std::end(chunk), std::uint8_t{100});
    EncodeDataChunk(r, chunk);
    EXPECT_EQ(r[0], 0);  // left from the erase request
    EXPECT_EQ(CommandCodeOf(r), 0);
    EncodeCommand(r, CMD_WRITE_PAGE);
    EXPECT_EQ(CommandCodeOf(r), CMD_WRITE_PAGE);
    for (std::size_t i = 4; i < kPayloadSize; ++i) EXPECT_EQ(r[Payload(i)], chunk[i]) << i;
}

}  // namespace
}  // namespace qv

#include "device/format_version.h"

namespace qv {
namespace {

// FormatVersion writes into the string it is given and returns it. The high byte is hex without
// padding and the low byte two hex digits, so 0x0A03 reads VA.03.
TEST(FormatVersion, MajorInHexAndMinorAsTwoHexDigits) {
    std::string text = "old";
    EXPECT_EQ(FormatVersion(text, 0x0115), "V1.15");
    EXPECT_EQ(text, "V1.15");
    EXPECT_EQ(FormatVersion(text, 0x0A03), "VA.03");
    EXPECT_EQ(FormatVersion(text, 0xFFFF), "VFF.FF");
    EXPECT_EQ(FormatVersion(text, 0), "V0.00");
}

}  // namespace
}  // namespace qv
