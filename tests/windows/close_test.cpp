// Closing the window as its user does, seen from another process: in every
// state it ends promptly, a unit that hangs a probe included. The bounds
// here catch a hang and hold on a loaded machine; how prompt it is, state by
// state, bench/windows (close_bench) measures.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/windows/close_timing.h"

#ifndef QV_CLOSE_TARGET
#error "the build names the program to close"
#endif

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A monitor the close waited for, or a unit it waited on, takes seconds or
// for ever; a prompt close on a loaded machine well under these.
constexpr auto kHiddenBound = 2000ms;
constexpr auto kEndedBound = 3000ms;
constexpr auto kPatience = 20s;

TEST(Win32WindowClose, TheProgramEndsPromptlyInEveryState) {
    for (const CloseState state : {CloseState::kSearching, CloseState::kAttached,
                                   CloseState::kAfterUpdateAndAbout, CloseState::kHung}) {
        SCOPED_TRACE(NameOf(state));
        std::string failure;
        const auto times = MeasureClose(QV_CLOSE_TARGET, state, kPatience, failure);
        ASSERT_TRUE(times) << failure;
        EXPECT_LT(times->hidden, kHiddenBound);
        EXPECT_LT(times->ended, kEndedBound);
    }
}

}  // namespace
}  // namespace qv::test
