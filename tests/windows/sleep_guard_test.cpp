// The sleep guard on Windows: the thread's execution state while it lives.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "update/sleep_inhibitor.h"

namespace qv {
namespace {

// Asking for nothing lasting reads the lasting state without changing it.
EXECUTION_STATE Now() {
    return SetThreadExecutionState(0);
}

constexpr EXECUTION_STATE kAwake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;

TEST(SleepGuard, KeepsTheMachineAwakeWhileItLivesAndNestsOnAThread) {
    SetThreadExecutionState(ES_CONTINUOUS);  // a thread that asks for nothing
    {
        const SleepInhibitor update("Writing firmware to Quorvel units");
        EXPECT_TRUE(update.Held());
        // There is nothing more to be had on Windows, so nothing to warn of.
        EXPECT_EQ(update.LogindAnswer(), SleepInhibitor::Answer::kAnswered);
        EXPECT_TRUE(update.NotHeld().empty());
        EXPECT_TRUE(update.OnlyDelayed().empty());
        EXPECT_EQ(update.Warning(), "");
        EXPECT_EQ(Now(), kAwake);
        { const SleepInhibitor inner("another unit"); }
        EXPECT_EQ(Now(), kAwake) << "the inner guard ended the outer one's";
    }
    EXPECT_EQ(Now(), static_cast<EXECUTION_STATE>(ES_CONTINUOUS)) << "still kept awake";
}

}  // namespace
}  // namespace qv
