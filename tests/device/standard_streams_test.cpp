#include "device/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Why the child failed, as its exit status.
enum Verdict { kOk = 0, kNotNull = 10, kNodeGotLowFd = 20, kLeftClosed = 30 };

bool IsNullDevice(int fd) {
    struct stat got {
    }, null{};
    return fstat(fd, &got) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
           got.st_rdev == null.st_rdev;
}

// In a child that has the given descriptors closed: after the call every
// one of 0..2 is open, those that were closed on the null device, and the
// next file opened (the unit's node, in the program) lands above them.
int RunWithClosed(const std::vector<int>& closed) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (int fd : closed) close(fd);
        EnsureStandardStreams();
        for (int fd : closed) {
            if (fcntl(fd, F_GETFD) == -1) _exit(kLeftClosed);
            if (!IsNullDevice(fd)) _exit(kNotNull);
        }
        const int node = open("/dev/zero", O_RDWR);
        _exit(node > STDERR_FILENO ? kOk : kNodeGotLowFd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardStreams, ClosedOnesAreOpenedOnTheNullDeviceBeforeAnythingElse) {
    const std::vector<std::vector<int>> cases = {{}, {1}, {2}, {1, 2}, {0, 1, 2}, {0, 2}};
    for (const std::vector<int>& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        EXPECT_EQ(RunWithClosed(closed), kOk);
    }
}

// Output into a pipe whose reader has gone, from a thread started after the
// call, fails with EPIPE instead of ending the program.
TEST(StandardStreams, AWriteToAPipeWhoseReaderHasGoneFailsOnAnyThread) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);  // as a program starts
        EnsureStandardStreams();
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        close(fds[0]);
        int error = 0;
        std::thread([&] {
            if (write(fds[1], "x", 1) < 0) error = errno;
        }).join();
        _exit(error == EPIPE ? kOk : kLeftClosed);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, kOk);
}

}  // namespace
}  // namespace qv
