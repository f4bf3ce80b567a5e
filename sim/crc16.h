// CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, no reflection,
// no final xor. The unit's page checksum.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::sim {

constexpr std::uint16_t Crc16CcittFalseStep(std::uint16_t crc, std::uint8_t byte) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

constexpr std::uint16_t Crc16CcittFalse(const std::uint8_t* data, std::size_t size,
                                        std::uint16_t crc = 0xFFFF) {
    for (std::size_t i = 0; i < size; ++i) crc = Crc16CcittFalseStep(crc, data[i]);
    return crc;
}

}  // namespace qv::sim
