// A fuzz target is a function over bytes. Built for libFuzzer
// (QV_FUZZ_ENTRY_POINT) it is the program's entry point as well; in the test
// suite the kept cases of its corpus are played through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef QV_FUZZ_ENTRY_POINT
#define QV_FUZZ_ENTRY(name)                                                             \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        return name(data, size);                                                        \
    }
#else
#define QV_FUZZ_ENTRY(name)
#endif

// Defines `int name(const std::uint8_t* data, std::size_t size)`.
#define QV_FUZZ_TARGET(name)                              \
    int name(const std::uint8_t* data, std::size_t size); \
    QV_FUZZ_ENTRY(name)                                   \
    int name(const std::uint8_t* data, std::size_t size)

// What must hold whatever the input: a fault the fuzzer reports as a crash.
#define QV_FUZZ_CHECK(condition)                                                                \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "%s:%d: does not hold: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)

namespace qv::fuzz {

// The input taken a piece at a time; once it runs out, every piece is 0.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
    // Up to `most` bytes.
    std::string Bytes(std::size_t most) {
        const std::size_t n = std::min(most, m_size - std::min(m_at, m_size));
        std::string bytes(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return bytes;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// The targets, for the kept cases in the test suite.
int RecordingReader(const std::uint8_t* data, std::size_t size);
int ReplayedRun(const std::uint8_t* data, std::size_t size);
int PortPattern(const std::uint8_t* data, std::size_t size);
int CommandLine(const std::uint8_t* data, std::size_t size);
int LinkAnswer(const std::uint8_t* data, std::size_t size);

}  // namespace qv::fuzz
