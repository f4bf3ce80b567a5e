// The firmware release the program carries: its image, the checksum the unit
// must report for each written page, its version, and the page and address
// arithmetic of the unit's flash. The image and the table are compiled in
// from update/release/ (firmware.bin, checksums.txt); nothing is read at run
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr std::size_t kPageSize = 512;  // bytes per flash page
inline constexpr std::size_t kChunkSize = 64;  // bytes per data chunk report
inline constexpr std::size_t kChunksPerPage = kPageSize / kChunkSize;
inline constexpr std::size_t kMainPageCount = 83;
// The trailer region, pages 248..255 at the top of the flash, receives the
// image's first kTrailerPageCount pages again.
inline constexpr std::size_t kTrailerPageCount = 8;
inline constexpr std::size_t kTrailerBasePage = 248;
inline constexpr std::uint16_t kFileVersion = 0x0115;  // shown as V1.15
// One unit per main page, one per trailer page, one for the final version read.
inline constexpr int kProgressUnits = kMainPageCount + kTrailerPageCount + 1;

// The image, page after page, passed to the unit exactly as stored.
extern const std::array<std::uint8_t, kMainPageCount * kPageSize> FirmwareImage;
// Entry p: the checksum the unit reports for main page p once it holds image
// page p. It comes with the release; the program computes none of its own.
extern const std::array<std::uint32_t, kMainPageCount> PageChecksumTable;
// True when the image is the repository's generated stand-in, made for the
// simulated unit, rather than a firmware release.
extern const bool kReleaseIsTestImage;
// The image's SHA-256, lowercase hex: which image a recording was made with.
extern const char kImageSha256[65];

// Flash byte address of a page.
constexpr std::uint32_t PageAddress(std::size_t page) {
    return static_cast<std::uint32_t>(page * kPageSize);
}
// Offset of chunk `chunk` of image page `page` within the image.
constexpr std::size_t ImageOffset(std::size_t page, std::size_t chunk) {
    return page * kPageSize + chunk * kChunkSize;
}
// Flash address of trailer page t (0..7).
constexpr std::uint32_t TrailerAddress(std::size_t t) {
    return PageAddress(kTrailerBasePage + t);
}

static_assert(kProgressUnits == 92);
static_assert(PageAddress(kMainPageCount - 1) == 0xA400);
static_assert(PageAddress(kMainPageCount) - 1 == 0xA5FF);  // end of the main region
static_assert(TrailerAddress(0) == 0x1F000);
static_assert(TrailerAddress(kTrailerPageCount - 1) == 0x1FE00);
static_assert(ImageOffset(kMainPageCount - 1, kChunksPerPage - 1) == 42432);
static_assert(ImageOffset(kMainPageCount - 1, kChunksPerPage - 1) + kChunkSize ==
              kMainPageCount * kPageSize);
static_assert(kTrailerPageCount <= kMainPageCount);

}  // namespace qv
