// What a simulated unit itself says of a run: whether every request kept its
// protocol, and whether its flash holds the carried release. A message on the
// screen is the program's word; this is the unit's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "sim/simulated_unit.h"
#include "update/firmware_release.h"

namespace qv::test {

static_assert(sim::kMainRegionPages == kMainPageCount &&
                  sim::kTrailerRegionFirstPage == kTrailerBasePage &&
                  sim::kFlashPageSize == kPageSize,
              "the simulated unit's flash map is the release's");

// No request the unit had to refuse.
inline ::testing::AssertionResult KeptTheProtocol(const sim::SimulatedUnit& unit) {
    const std::vector<std::string> violations = unit.Violations();
    if (violations.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << violations.size() << " protocol violation(s):";
    for (const std::string& v : violations) failure << "\n  " << v;
    return failure;
}

// The unit holds the release: every main page committed with the image's
// page, and the trailer pages programmed with the image's first pages.
inline ::testing::AssertionResult HoldsTheRelease(const sim::SimulatedUnit& unit) {
    const auto samePage = [&](std::size_t flashPage, std::size_t imagePage) {
        const auto page = unit.FlashPage(flashPage);
        return std::equal(page.begin(), page.end(), FirmwareImage.begin() + imagePage * kPageSize);
    };
    for (std::size_t p = 0; p < kMainPageCount; ++p) {
        if (!unit.PageCommitted(p)) {
            return ::testing::AssertionFailure() << "main page " << p << " is not committed";
        }
        if (!samePage(p, p)) {
            return ::testing::AssertionFailure() << "main page " << p << " is not the image's";
        }
    }
    for (std::size_t t = 0; t < kTrailerPageCount; ++t) {
        if (!samePage(kTrailerBasePage + t, t)) {
            return ::testing::AssertionFailure()
                   << "trailer page " << kTrailerBasePage + t << " is not image page " << t;
        }
    }
    return ::testing::AssertionSuccess();
}

// What a run that the program called a success must leave: both of the above.
inline ::testing::AssertionResult UpdatedCleanly(const sim::SimulatedUnit& unit) {
    ::testing::AssertionResult kept = KeptTheProtocol(unit);
    if (!kept) return kept;
    return HoldsTheRelease(unit);
}

}  // namespace qv::test
