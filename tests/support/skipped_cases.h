// How a test program ends for ctest. A case that skips must neither turn a
// failing program into a skipped one nor vanish from the run's account:
// every skipped case is named on a line of its own with its reason, and a
// program exits with the skip code its registration declares
// (QV_TEST_SKIP_EXIT_CODE) only when no case failed and at least one skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifndef QV_TEST_SKIP_EXIT_CODE
#error "QV_TEST_SKIP_EXIT_CODE comes from the tests' CMake registration"
#endif

namespace qv::test {

// The start of a skipped case's line; scripts/test.sh collects these.
inline constexpr const char* kSkippedCaseMarker = "qv-skipped: ";

// The skip messages of `result`, on one line.
inline std::string SkipReasons(const testing::TestResult& result) {
    std::string reasons;
    for (int i = 0; i < result.total_part_count(); ++i) {
        const testing::TestPartResult& part = result.GetTestPartResult(i);
        if (!part.skipped()) continue;
        if (!reasons.empty()) reasons += "; ";
        for (const char c : std::string(part.message())) reasons += c == '\n' ? ' ' : c;
    }
    return reasons;
}

class SkippedCaseLister final : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo& info) override {
        if (!info.result()->Skipped()) return;
        std::string reason = SkipReasons(*info.result());
        // A suite's or the environment's own skip leaves the reason there.
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        if (reason.empty() && unit.current_test_suite() != nullptr) {
            reason = SkipReasons(unit.current_test_suite()->ad_hoc_test_result());
        }
        if (reason.empty()) reason = SkipReasons(unit.ad_hoc_test_result());
        if (reason.empty()) reason = "no reason given";
        std::printf("%s%s.%s: %s\n", kSkippedCaseMarker, info.test_suite_name(), info.name(),
                    reason.c_str());
        std::fflush(stdout);
    }
};

// RUN_ALL_TESTS() for a program that ctest runs: 0 when every case ran and
// passed, the skip code when none failed and some skipped, otherwise what
// marks a failure.
inline int RunAllTestsCountingSkips() {
    testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    unit.listeners().Append(new SkippedCaseLister);
    const int result = RUN_ALL_TESTS();
    if (result != 0 || unit.Failed()) return result != 0 ? result : 1;
    return unit.skipped_test_count() > 0 ? QV_TEST_SKIP_EXIT_CODE : 0;
}

}  // namespace qv::test
