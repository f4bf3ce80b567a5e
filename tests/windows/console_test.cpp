// What needs a console on Windows: Ctrl+C during an update, and the command
// line's live lines. Run under a pseudo-terminal, which wine turns into a
// console.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "cli/report.h"
#include "tests/update/update_rig.h"
#include "update/termination_hold.h"

namespace qv::test {
namespace {

// Windows' own answer to Ctrl+C ends a program with this code.
const int kEndedByCtrlC = static_cast<int>(STATUS_CONTROL_C_EXIT);

// Ctrl+C for every process on the console. Its handler runs on a thread of
// its own, some time after this returns; the pause gives it ample time to
// have run, so a program that does not hold it is gone before the pause ends.
void PressCtrlC() {
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "no console: run under a terminal";
    Sleep(500);
}

// Each case runs in a child process of its own that shares the console; the
// Ctrl+C goes to every process on it, so the test's own process ignores it
// meanwhile.
class ConsoleHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SetConsoleCtrlHandler(nullptr, TRUE);
    }
    void TearDown() override { SetConsoleCtrlHandler(nullptr, FALSE); }
};

// In the child: Ctrl+C handled as in any program, the ignoring the parent
// passed down undone.
void AsAnyProgram() { SetConsoleCtrlHandler(nullptr, FALSE); }

TEST_F(ConsoleHoldTest, CtrlCDuringTheUpdateIsHeldUntilItHasEnded) {
    EXPECT_EXIT(
        {
            AsAnyProgram();
            Rig rig(0x0110);
            rig.view.stepHook = [](int position) {
                if (position == 40) PressCtrlC();
            };
            TerminationHold hold;
            rig.Run();
            std::fprintf(stderr, "writes %zu, %s\n", rig.unit->WriteCount(),
                         rig.view.messages.empty() ? "no message"
                                                   : rig.view.messages.back().caption.c_str());
            hold.Release();
            std::fprintf(stderr, "still running\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(kEndedByCtrlC),
        "^finishing the update; the unit must not be left half-written\nwrites 987, OK\n$");
}

TEST_F(ConsoleHoldTest, WithoutAnUpdateCtrlCEndsTheProgramAtOnce) {
    constexpr int kReachedItsEnd = 7;
    // Windows' own handling ends the program with kEndedByCtrlC, wine's with 0.
    const auto endedEarly = [](int code) { return code != kReachedItsEnd; };
    EXPECT_EXIT(
        {
            AsAnyProgram();
            { TerminationHold hold; }
            PressCtrlC();
            std::fprintf(stderr, "still running\n");
            std::exit(kReachedItsEnd);
        },
        endedEarly, "^$");
}

// The live lines need a console that acts on escape sequences. NUL is a
// character device, which Windows also counts as a terminal.
TEST(ConsoleStyle, LiveLinesOnTheConsoleOnly) {
    struct Case {
        const char* path;
        bool liveLines;
    };
    for (const Case c : {Case{"CONOUT$", true}, Case{"NUL", false}}) {
        std::FILE* stream = std::fopen(c.path, "r+");
        ASSERT_NE(stream, nullptr) << c.path;
        EXPECT_EQ(cli::StyleFor(false, false, stream).liveLines, c.liveLines) << c.path;
        std::fclose(stream);
    }
}

}  // namespace
}  // namespace qv::test
