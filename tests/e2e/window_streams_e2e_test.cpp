// The window and the demo started with stdin, stdout and stderr closed:
// whatever they open later (a unit's node among it) must not become one of
// them, or a warning printed by any library would land there. Each holds
// /dev/null in their place while it runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/cli_program.h"
#include "tests/e2e/e2e_fixture.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

// What /proc says the process's descriptor `fd` is, or empty when none.
std::string FdTarget(pid_t pid, int fd) {
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

std::size_t EntriesIn(const std::string& folder) {
    std::size_t count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

class WindowStreamsEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // Bounded by the program's own timeout: the program has its window and
    // its device monitor's thread once it runs more than one thread.
    static bool AwaitThreads(pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
        while (EntriesIn(tasks) < 2) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(WindowStreamsEndToEnd, TheWindowHoldsNullForItsStreamsAndPutsOnlyReportsOnTheUnit) {
    auto unit = std::make_shared<sim::SimulatedUnit>(0x002C, 0x0110);
    AddUnit(2, unit);
    Program window(QV_WINDOW_PROGRAM, {}, Program::Output::kAllClosed);
    // Identified, and kept alive since.
    ASSERT_TRUE(AwaitWrites(*unit, 3));
    EXPECT_EQ(rig->WriterStreams(2), std::set<std::string>{"/dev/null"});
    EXPECT_EQ(rig->ForeignWriteCount(2), 0u);
}

TEST_F(WindowStreamsEndToEnd, TheDemoHoldsNullForItsStreams) {
    Program demo(QV_DEMO_PROGRAM, {}, Program::Output::kAllClosed);
    ASSERT_TRUE(AwaitThreads(demo.Pid()));
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(FdTarget(demo.Pid(), fd), "/dev/null") << "fd " << fd;
    }
}

}  // namespace
}  // namespace qv::e2e
