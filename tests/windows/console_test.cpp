// What needs a console on Windows: Ctrl+C during an update, and the command
// line's live lines. Run under a pseudo-terminal, which wine turns into a
// console.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "cli/output_choice.h"
#include "tests/update/update_rig.h"
#include "update/termination_hold.h"

namespace qv::test {
namespace {

// Windows' own answer to Ctrl+C ends a program with this code.
const int kEndedByCtrlC = static_cast<int>(STATUS_CONTROL_C_EXIT);

// Bounds on a Ctrl+C that never arrives or whose handlers never end, not
// timings: however loaded the machine, they are met at once or not at all.
constexpr DWORD kCtrlEventWaitMs = 30000;

// Windows runs a process's handlers of a console event on a thread that it
// starts for the event, the one registered last first. This one, registered
// last, notes that thread and passes the event on to the others.
std::atomic<HANDLE> g_ctrlThread{nullptr};
std::atomic<HANDLE> g_ctrlSeen{nullptr};

BOOL WINAPI NoteCtrlThread(DWORD) {
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                    SYNCHRONIZE, FALSE, 0);
    g_ctrlThread = self;
    SetEvent(g_ctrlSeen);
    return FALSE;
}

// Ctrl+C for every process on the console; returns once every handler of
// this process has had it. A program that does not hold it is gone by then.
void PressCtrlC() {
    g_ctrlSeen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(SetConsoleCtrlHandler(NoteCtrlThread, TRUE));
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "no console: run under a terminal";
    ASSERT_EQ(WaitForSingleObject(g_ctrlSeen, kCtrlEventWaitMs), WAIT_OBJECT_0)
        << "the Ctrl+C never came";
    ASSERT_EQ(WaitForSingleObject(g_ctrlThread, kCtrlEventWaitMs), WAIT_OBJECT_0)
        << "the Ctrl+C's handlers never ended";
    SetConsoleCtrlHandler(NoteCtrlThread, FALSE);
    CloseHandle(g_ctrlThread.exchange(nullptr));
    CloseHandle(g_ctrlSeen.exchange(nullptr));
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
void AsAnyProgram() {
    SetConsoleCtrlHandler(nullptr, FALSE);
}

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
