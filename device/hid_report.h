// The report protocol of the Quorvel unit: one 65-byte report per exchange,
// report id first, then 64 payload bytes. Pure functions over a report; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr std::size_t kReportSize = 65;   // report id + payload
inline constexpr std::size_t kPayloadSize = 64;  // bytes after the report id

// One output or input report. Byte 0 is the report id (always 0); payload byte
// i is report byte i + 1.
using HidReport = std::array<std::uint8_t, kReportSize>;

enum : std::uint8_t {
    CMD_READ_INFO = 0xE1,
    CMD_KEEP_ALIVE = 0xE2,
    CMD_ERASE_PAGE = 0xE3,
    CMD_WRITE_PAGE = 0xE4,
    CMD_READ_CHECKSUM = 0xE5,
};

// Whether the unit answers that request with an input report (the
// keep-alive gets none).
constexpr bool CommandExpectsAnswer(std::uint8_t code) {
    return code == CMD_READ_INFO || code == CMD_ERASE_PAGE || code == CMD_WRITE_PAGE ||
           code == CMD_READ_CHECKSUM;
}

// The first four payload bytes of every command report, as the
// little-endian 32-bit number the unit receives: A5, code, 5A, ~code.
constexpr std::uint32_t CommandWord(std::uint8_t code) {
    return 0xA5u | (std::uint32_t{code} << 8) | (0x5Au << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(0xFFu - code)} << 24);
}

// Index of payload byte i inside a report.
constexpr std::size_t Payload(std::size_t i) {
    return i + 1;
}

// Encoders. Each writes the report id and only the payload bytes its request
// defines; every other byte keeps what an earlier request left there, which
// the unit ignores.
void EncodeCommand(HidReport& out, std::uint8_t code);
void EncodeErasePage(HidReport& out, std::uint32_t address, std::uint8_t pageCounter);
void EncodeReadChecksum(HidReport& out, std::uint32_t address);
// Copies 64 image bytes into the payload. The report id is not written: it
// still holds the 0 of the erase request that precedes every page's chunks.
void EncodeDataChunk(HidReport& out, const std::uint8_t* chunk);

struct DeviceInfo {
    std::uint16_t type = 0;
    std::uint16_t version = 0;
};

// Read-info answer: payload 4..5 device type, 6..7 firmware version, both
// big-endian.
DeviceInfo DecodeReadInfo(const HidReport& in);
// Read-checksum answer: payload 4..7, little-endian.
std::uint32_t DecodeChecksum(const HidReport& in);

// The command code of an output report, or 0 when payload 0..3 hold no valid
// command word (a data chunk, for instance).
std::uint8_t CommandCodeOf(const HidReport& out);
// The page address of an erase or read-checksum request (payload 4..7, LE).
std::uint32_t AddressOf(const HidReport& out);

}  // namespace qv
