/*
 * Builds and parses the unit's 65-byte reports. Encoders stamp a command word into payload 0..3
 * with little-endian stores, then add address and counter fields. Decoders read the big-endian
 * info fields and the little-endian checksum from answers. CommandCodeOf and AddressOf read an
 * output report back, and accept a command only when its first four payload bytes match the word
 * for the code found at payload 1.
 */
#include "device/hid_report.h"

#include <cstring>

namespace qv {
namespace {

// Lowest byte first: 0x12345678 stored at `at` becomes 78 56 34 12.
void StoreLe32(HidReport& r, std::size_t at, std::uint32_t v) {
    r[at] = static_cast<std::uint8_t>(v);
    r[at + 1] = static_cast<std::uint8_t>(v >> 8);
    r[at + 2] = static_cast<std::uint8_t>(v >> 16);
    r[at + 3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t LoadLe32(const HidReport& r, std::size_t at) {
    return std::uint32_t{r[at]} | std::uint32_t{r[at + 1]} << 8 | std::uint32_t{r[at + 2]} << 16 |
           std::uint32_t{r[at + 3]} << 24;
}

std::uint16_t LoadBe16(const HidReport& r, std::size_t at) {
    // Bytes 01 02 give 0x0102; r[at] is promoted to int before the shift, so its high byte
    // survives.
    return static_cast<std::uint16_t>(r[at] << 8 | r[at + 1]);
}

}  // namespace

void EncodeCommand(HidReport& out, std::uint8_t code) {
    out[0] = 0;
    StoreLe32(out, Payload(0), CommandWord(code));
}

void EncodeErasePage(HidReport& out, std::uint32_t address, std::uint8_t pageCounter) {
    EncodeCommand(out, CMD_ERASE_PAGE);
    StoreLe32(out, Payload(4), address);
    out[Payload(8)] = pageCounter;
}

void EncodeReadChecksum(HidReport& out, std::uint32_t address) {
    EncodeCommand(out, CMD_READ_CHECKSUM);
    StoreLe32(out, Payload(4), address);
    out[Payload(8)] = 1;
}

void EncodeDataChunk(HidReport& out, const std::uint8_t* chunk) {
    // Reads exactly 64 bytes from `chunk`, which must have that many.
    std::memcpy(out.data() + Payload(0), chunk, kPayloadSize);
}

DeviceInfo DecodeReadInfo(const HidReport& in) {
    return DeviceInfo{LoadBe16(in, Payload(4)), LoadBe16(in, Payload(6))};
}

std::uint32_t DecodeChecksum(const HidReport& in) {
    return LoadLe32(in, Payload(4));
}

std::uint8_t CommandCodeOf(const HidReport& out) {
    const std::uint8_t code = out[Payload(1)];
    // Rebuilds the word for the code at payload 1 and compares: 0xE3 gives A5 E3 5A 1C, so a chunk
    // whose bytes differ anywhere yields 0.
    return LoadLe32(out, Payload(0)) == CommandWord(code) ? code : 0;
}

std::uint32_t AddressOf(const HidReport& out) {
    return LoadLe32(out, Payload(4));
}

}  // namespace qv
