/*
 * Checks that the compiled-in firmware release matches its files on disk and holds up on its own
 * terms. The image and checksum table must equal firmware.bin and checksums.txt exactly, and each
 * main page must give its table entry under CRC-16/CCITT-FALSE. The table must also carry fixed
 * known values, distinct entries and no plain sum of its page. The image must look random, with no
 * page that is all 0x00 or all 0xFF. The page tests share Page, which addresses the image in
 * kPageSize steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "sim/crc16.h"
#include "update/firmware_release.h"

namespace qv {
namespace {

// p is not range-checked, so every caller keeps it below kMainPageCount.
const std::uint8_t* Page(std::size_t p) {
    return FirmwareImage.data() + p * kPageSize;
}

TEST(FirmwareRelease, CompiledInDataIsExactlyTheReleaseFiles) {
    std::ifstream image(QV_RELEASE_DIR "/firmware.bin", std::ios::binary);
    ASSERT_TRUE(image) << "firmware.bin not found";
    // Reads every byte of the file; the size assertion that follows keeps std::equal from reading
    // past FirmwareImage.
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(image), {}};
    ASSERT_EQ(file.size(), FirmwareImage.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), FirmwareImage.begin()));

    std::ifstream table(QV_RELEASE_DIR "/checksums.txt");
    ASSERT_TRUE(table) << "checksums.txt not found";
    std::vector<std::uint32_t> entries;
    // Extracts whitespace-separated decimal entries until extraction fails, so a bad token ends
    // the list early and then fails the comparison.
    for (std::uint32_t entry; table >> entry;) entries.push_back(entry);
    EXPECT_EQ(entries,
              std::vector<std::uint32_t>(PageChecksumTable.begin(), PageChecksumTable.end()));
}

// The simulated unit checksums a page with CRC-16/CCITT-FALSE, so a correct
// transfer verifies only if every page was made to match its entry.
TEST(FirmwareRelease, EveryPageChecksumsToItsTableEntry) {
    for (std::size_t p = 0; p < kMainPageCount; ++p) {
        EXPECT_EQ(sim::Crc16CcittFalse(Page(p), kPageSize), PageChecksumTable[p]) << "page " << p;
    }
}

TEST(FirmwareRelease, TableHasTheReleaseFacts) {
    const std::vector<std::uint32_t> first(PageChecksumTable.begin(),
                                           PageChecksumTable.begin() + 8);
    EXPECT_EQ(first,
              (std::vector<std::uint32_t>{28130, 45855, 38906, 46557, 43269, 51736, 46010, 46038}));
    // The set's size equals kMainPageCount only when the entries are distinct.
    EXPECT_EQ(std::set<std::uint32_t>(PageChecksumTable.begin(), PageChecksumTable.end()).size(),
              kMainPageCount);
    EXPECT_EQ(*std::min_element(PageChecksumTable.begin(), PageChecksumTable.end()), 10974u);
    EXPECT_EQ(*std::max_element(PageChecksumTable.begin(), PageChecksumTable.end()), 60381u);
    EXPECT_EQ(std::accumulate(PageChecksumTable.begin(), PageChecksumTable.end(), 0u), 0x003B3009u);

    // An entry is release data, not a plain sum of its page.
    for (std::size_t p = 0; p < kMainPageCount; ++p) {
        const std::uint32_t bytes = std::accumulate(Page(p), Page(p) + kPageSize, 0u);
        std::uint32_t words = 0;
        // Adds little-endian 16-bit words; bytes 0x34 then 0x12 add 0x1234.
        for (std::size_t i = 0; i < kPageSize; i += 2) words += Page(p)[i] | Page(p)[i + 1] << 8;
        // A byte sum of 0x12345 also rules out 0x2345, its value truncated to 16 bits.
        for (std::uint32_t plain : {bytes, bytes & 0xFFFFu, words, words & 0xFFFFu}) {
            EXPECT_NE(PageChecksumTable[p], plain) << "page " << p;
        }
    }
}

TEST(FirmwareRelease, ImageLooksRandomAndHasNoBlankPage) {
    std::array<std::size_t, 256> counts{};
    for (std::uint8_t b : FirmwareImage) ++counts[b];
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 0u), 0) << "some byte value never occurs";
    double entropy = 0;
    for (std::size_t c : counts) {
        const double share = static_cast<double>(c) / FirmwareImage.size();
        // Zero counts are skipped because log2(0) is negative infinity, which keeps entropy finite
        // even if the check above fails.
        if (c != 0) entropy -= share * std::log2(share);
    }
    // Shannon entropy in bits per byte peaks at 8 when all 256 values are equally common.
    EXPECT_GT(entropy, 7.98);

    for (std::size_t p = 0; p < kMainPageCount; ++p) {
        // 0xFF is what an untouched flash page holds in the simulated unit.
        for (std::uint8_t blank : {0x00, 0xFF}) {
            EXPECT_FALSE(std::all_of(Page(p), Page(p) + kPageSize,
                                     [blank](std::uint8_t b) { return b == blank; }))
                << "page " << p << " is blank";
        }
    }
}

}  // namespace
}  // namespace qv
