// The least a program must do to update a unit through hidapi: the same
// exchanges as the command line (an identification, then the update), with
// nothing around them. The command line is measured against it.
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "update/firmware_release.h"

namespace {

// A read that gets no full answer within this time fails the exchange.
constexpr int kTimeoutMs = 1000;

// Both buffers are shared by the helpers below: Command and Address fill g_out, and Exchange sends
// it. g_out has a leading report id byte of 0 before 64 data bytes, and g_in takes the 64 answer
// bytes.
unsigned char g_out[65];
unsigned char g_in[64];

// Lays out the header 0xA5, code, 0x5A, then the code's complement: 0xE3 gives 0x1C.
void Command(std::uint8_t code) {
    g_out[0] = 0;
    g_out[1] = 0xA5;
    g_out[2] = code;
    g_out[3] = 0x5A;
    g_out[4] = static_cast<unsigned char>(0xFF - code);
}

// Puts the address little-endian in bytes 5 to 8 (page 3, 0x600, becomes 00 06 00 00), with one
// extra byte after it.
void Address(std::uint32_t address, std::uint8_t byte8) {
    for (int i = 0; i < 4; ++i) g_out[5 + i] = static_cast<unsigned char>(address >> (8 * i));
    g_out[9] = byte8;
}

// With an answer expected, only a read of exactly 64 bytes counts; a timeout or a short read
// fails.
bool Exchange(hid_device* dev, bool answer) {
    if (hid_write(dev, g_out, sizeof g_out) < 0) return false;
    return !answer || hid_read_timeout(dev, g_in, sizeof g_in, kTimeoutMs) == 64;
}

// Sends a 512-byte page as 8 unanswered writes of 64 bytes, overwriting the header; byte 0 stays
// 0.
bool Chunks(hid_device* dev, const std::uint8_t* page) {
    for (int c = 0; c < 8; ++c) {
        std::memcpy(g_out + 1, page + c * 64, 64);
        if (!Exchange(dev, false)) return false;
    }
    return true;
}

}  // namespace

int main() {
    hid_init();
    // Only the first unit enumerated is used.
    hid_device_info* list = hid_enumerate(0x0079, 0x1836);
    if (list == nullptr) return 2;
    hid_device* dev = hid_open_path(list->path);
    hid_free_enumeration(list);
    if (dev == nullptr) return 2;
    const std::uint8_t* image = qv::FirmwareImage.data();
    Command(0xE1);
    if (!Exchange(dev, true) || !Exchange(dev, true)) return 4;
    for (std::uint32_t p = 0; p < qv::kMainPageCount; ++p) {
        Command(0xE3);
        Address(p * 512, static_cast<std::uint8_t>(p));
        if (!Exchange(dev, true) || !Chunks(dev, image + p * 512)) return 4;
        Command(0xE4);
        if (!Exchange(dev, true)) return 4;
        Command(0xE5);
        Address(p * 512, 1);
        if (!Exchange(dev, true)) return 4;
        // The cast keeps the top byte's shift by 24 out of signed int.
        const std::uint32_t sum =
            g_in[4] | g_in[5] << 8 | g_in[6] << 16 | static_cast<std::uint32_t>(g_in[7]) << 24;
        if (sum != qv::PageChecksumTable[p]) return 4;
    }
    // Trailer pages go to page 248 onward (t = 1 gives 127488), each followed by a 10 ms pause.
    for (std::uint32_t t = 0; t < qv::kTrailerPageCount; ++t) {
        Command(0xE3);
        Address((248 + t) * 512, static_cast<std::uint8_t>(t));
        if (!Exchange(dev, true) || !Chunks(dev, image + t * 512)) return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Command(0xE1);
    if (!Exchange(dev, true)) return 4;
    hid_close(dev);
    hid_exit();
    return 0;
}
