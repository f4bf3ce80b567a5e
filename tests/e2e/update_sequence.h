// What one update puts on the wire, report for report, and what reached a
// unit: the end-to-end tests compare the two, so that nothing but the
// protocol (no second program's requests, no keep-alive, no stray bytes)
// can hide in an update that otherwise went through.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "device/hid_report.h"
#include "sim/simulated_unit.h"
#include "update/firmware_release.h"

namespace qv::e2e {

// The reports an update sends, from its first version request to its last,
// built with the link's own encoders on one reused buffer as the link builds
// them: a request leaves the bytes it does not define as the one before left
// them.
inline std::vector<HidReport> UpdateWrites() {
    std::vector<HidReport> writes;
    HidReport out{};
    auto chunks = [&](std::size_t page) {
        for (std::size_t c = 0; c < kChunksPerPage; ++c) {
            EncodeDataChunk(out, FirmwareImage.data() + ImageOffset(page, c));
            writes.push_back(out);
        }
    };
    EncodeCommand(out, CMD_READ_INFO);
    writes.push_back(out);
    for (std::size_t p = 0; p < kMainPageCount; ++p) {
        EncodeErasePage(out, PageAddress(p), static_cast<std::uint8_t>(p));
        writes.push_back(out);
        chunks(p);
        EncodeCommand(out, CMD_WRITE_PAGE);
        writes.push_back(out);
        EncodeReadChecksum(out, PageAddress(p));
        writes.push_back(out);
    }
    for (std::size_t t = 0; t < kTrailerPageCount; ++t) {
        EncodeErasePage(out, TrailerAddress(t), static_cast<std::uint8_t>(t));
        writes.push_back(out);
        chunks(t);
    }
    EncodeCommand(out, CMD_READ_INFO);
    writes.push_back(out);
    return writes;
}

// One `update` of the command line: the identification on its fresh link
// (the same read-info request the update then starts with), then the update.
inline std::vector<HidReport> CliUpdateWrites() {
    std::vector<HidReport> writes = UpdateWrites();
    writes.insert(writes.begin(), writes.front());
    return writes;
}

// The text of the window's box after an update that went through.
inline std::string UpdateOkText() {
    char text[96];
    std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x0115",
                  std::accumulate(PageChecksumTable.begin(), PageChecksumTable.end(), 0u));
    return text;
}

inline std::vector<HidReport> WrittenReports(const sim::SimulatedUnit& unit) {
    std::vector<HidReport> writes;
    for (const sim::TraceEntry& e : unit.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::kWrite) writes.push_back(e.report);
    }
    return writes;
}

// Each report written to the unit as the kind of request it is: I read-info,
// K keep-alive, E erase, C data chunk, W write-page, S read-checksum.
inline std::string WrittenKinds(const sim::SimulatedUnit& unit) {
    std::string kinds;
    for (const HidReport& r : WrittenReports(unit)) {
        switch (CommandCodeOf(r)) {
            case CMD_READ_INFO:
                kinds += 'I';
                break;
            case CMD_KEEP_ALIVE:
                kinds += 'K';
                break;
            case CMD_ERASE_PAGE:
                kinds += 'E';
                break;
            case CMD_WRITE_PAGE:
                kinds += 'W';
                break;
            case CMD_READ_CHECKSUM:
                kinds += 'S';
                break;
            default:
                kinds += 'C';
        }
    }
    return kinds;
}

// Whether the unit received exactly `expected`, byte for byte; otherwise
// where the two part.
inline ::testing::AssertionResult ReceivedExactly(const sim::SimulatedUnit& unit,
                                                  const std::vector<HidReport>& expected) {
    const std::vector<HidReport> written = WrittenReports(unit);
    for (std::size_t i = 0; i < std::min(written.size(), expected.size()); ++i) {
        if (written[i] != expected[i]) {
            return ::testing::AssertionFailure()
                   << "write " << i << " differs (" << written.size() << " written, "
                   << expected.size() << " expected); the unit saw " << WrittenKinds(unit);
        }
    }
    if (written.size() != expected.size()) {
        return ::testing::AssertionFailure() << written.size() << " writes instead of "
                                             << expected.size() << ": " << WrittenKinds(unit);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace qv::e2e
