/*
 * Starts and stops the processes of a private accessibility session: an Xvfb server and a
 * dbus-daemon, each spawned through ChildProcess with a pipe on which it reports that it is ready.
 * The constructor checks that both programs exist, then starts X before the bus and stops at the
 * first failure, leaving the reason in m_skipReason. Environment builds the variable list that
 * every later child inherits, the bus included. ChildProcess owns a child's pid and the write end
 * of its stdin pipe; WaitExit and Stop clear the pid once the child is reaped, so the destructor's
 * Stop then only closes the pipe.
 */
#include "tests/ui/a11y_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/child_reaping.h"

// The process's own environment, which Environment copies as the base for every child.
extern char** environ;

namespace qv::test {
namespace {

using std::chrono::milliseconds;

// How long a server may take to say it is ready: generous for a loaded
// machine, a bound rather than a timing.
constexpr milliseconds kServerStartMs{15000};
// How long a child has after SIGTERM or the end of its input before it is killed; the destructors
// use it too.
constexpr milliseconds kStopGraceMs{3000};

// Full paths, because posix_spawn does not search PATH; the constructor checks both before
// anything starts.
constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// The first line the other end writes on `fd` within `timeout`, without
// its line end; empty when none came.
std::string ReadLine(int fd, milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        // The time left is recomputed each round, so the bound covers the whole line rather than
        // each byte; an interrupted poll retries with the new wait.
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the pipe. End of file or
        // an error gives an empty result, even after part of a line.
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) return {};
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// Builds an argv or envp array for posix_spawn: pointers into `strings`, which must stay alive and
// unresized while they are used, ended by a null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Also false when the file does not exist.
bool Executable(const char* path) {
    return access(path, X_OK) == 0;
}

}  // namespace

// After Finish, Stop, or a reaping WaitExit, this only closes an already closed pipe slot and
// returns.
ChildProcess::~ChildProcess() {
    Stop(kStopGraceMs);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int keepFd) {
    // O_CLOEXEC keeps both ends out of this child and any later one; the dup2 below gives the
    // child the read end as stdin without the flag.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (keepFd >= 0) {
        // Through a spare number and back: dup2 onto itself would keep the
        // close-on-exec flag.
        constexpr int kSpareFd = 200;
        posix_spawn_file_actions_adddup2(&actions, keepFd, kSpareFd);
        posix_spawn_file_actions_adddup2(&actions, kSpareFd, keepFd);
        posix_spawn_file_actions_addclose(&actions, kSpareFd);
    }
    // Writable copies, so Pointers can hand out char*; they must live until posix_spawn returns.
    std::vector<std::string> args = argv;
    std::vector<std::string> vars = env;
    const std::vector<char*> argp = Pointers(args);
    const std::vector<char*> envp = Pointers(vars);
    pid_t pid = -1;
    // argp[0] serves as both the path and the first argument, so argv must not be empty.
    // posix_spawn returns its error number rather than setting errno.
    const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copy of the read end; the parent keeps only the write end, and
    // closes it too when the spawn failed.
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return false;
    }
    m_pid = pid;
    m_stdin = in[1];
    return true;
}

// False before Start, after the pipe is closed, or on a short write; nothing is retried.
bool ChildProcess::Write(const std::string& text) {
    if (m_stdin < 0) return false;
    return write(m_stdin, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Polls every 5 ms. A waitpid error is treated like a child still running, so it too ends in -1 at
// the deadline.
int ChildProcess::WaitExit(milliseconds timeout) {
    if (m_pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            // Example: exit(3) gives 3; death by SIGTERM (signal 15) gives 143. The pid is cleared
            // so no later call waits on it again.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Closing stdin asks the child to leave. If it does not, Stop sends SIGTERM and waits `grace`
// again, so the whole wait can reach twice `grace` plus KillAndReap's bound.
int ChildProcess::Finish(milliseconds grace) {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    const int status = WaitExit(grace);
    if (status < 0) Stop(grace);
    return status;
}

void ChildProcess::Stop(milliseconds grace) {
    if (m_stdin >= 0) close(m_stdin);
    m_stdin = -1;
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    // WaitExit has already cleared m_pid when it reaped the child.
    if (WaitExit(grace) >= 0) return;
    // KillAndReap fails the running test if even SIGKILL does not end the child in time. The pid
    // is cleared either way, so a child left stuck is not waited on again.
    KillAndReap(m_pid);
    m_pid = -1;
}

// The checks come before any start, so a missing program leaves no process behind.
A11ySession::A11ySession() {
    for (const char* program : {kXvfb, kDbusDaemon}) {
        if (!Executable(program)) {
            m_skipReason = std::string(program) + " is missing (packages xvfb, dbus)";
            return;
        }
    }
    // X first: the bus is spawned with Environment(), which by then carries DISPLAY. On failure
    // the start function has set m_skipReason, and the destructor stops whatever already runs.
    if (!StartX() || !StartBus()) return;
}

A11ySession::~A11ySession() {
    // The bus first: the accessibility bus it started leaves with it.
    m_bus.Stop(kStopGraceMs);
    m_x.Stop(kStopGraceMs);
}

bool A11ySession::StartX() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        m_skipReason = "no pipe for the X server";
        return false;
    }
    // -displayfd makes Xvfb choose a free display and write its number on that descriptor. keepFd
    // keeps ready[1] open in the child under the same number, which is why that number is its
    // argument.
    const bool started = m_x.Start({kXvfb, "-displayfd", std::to_string(ready[1]), "-screen", "0",
                                    "1024x768x24", "-nolisten", "tcp", "-noreset"},
                                   Environment(), ready[1]);
    // With the parent's write end closed, Xvfb is the only writer, so a server that dies gives end
    // of file at once instead of the full wait.
    close(ready[1]);
    // Xvfb writes the display number it took once it accepts clients.
    const std::string number = started ? ReadLine(ready[0], kServerStartMs) : std::string();
    close(ready[0]);
    if (number.empty()) {
        m_skipReason = "Xvfb did not start";
        return false;
    }
    // Example: the line "1" gives ":1".
    m_display = ":" + number;
    return true;
}

bool A11ySession::StartBus() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        m_skipReason = "no pipe for the session bus";
        return false;
    }
    // The session configuration: the standard service files, so that the
    // first client that asks for the accessibility bus has it started.
    const bool started = m_bus.Start(
        {kDbusDaemon, "--session", "--nofork", "--print-address=" + std::to_string(ready[1])},
        Environment(), ready[1]);
    close(ready[1]);
    const std::string address = started ? ReadLine(ready[0], kServerStartMs) : std::string();
    close(ready[0]);
    if (address.empty()) {
        m_skipReason = "the private session bus did not start";
        return false;
    }
    m_busAddress = address;
    return true;
}

std::vector<std::string> A11ySession::Environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    auto overridden = [&](const std::string& entry) {
        // The name keeps its '=': "DISPLAY=:0" gives "DISPLAY=", so "DISPLAYX=" is not taken for
        // it.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        // These are always dropped, so no child reaches the machine's own session.
        // AT_SPI_BUS_ADDRESS is not put back; clients find the accessibility bus through the
        // private session bus.
        for (const char* own : {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "AT_SPI_BUS_ADDRESS="}) {
            if (name == own) return true;
        }
        // A same-named extra entry replaces the inherited one: an ASAN_OPTIONS in `extra` drops
        // the inherited ASAN_OPTIONS.
        for (const std::string& e : extra) {
            if (e.compare(0, name.size(), name) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!overridden(*e)) env.emplace_back(*e);
    }
    // Still empty while a server is being started, so Xvfb gets neither variable and the bus gets
    // only DISPLAY.
    if (!m_display.empty()) env.push_back("DISPLAY=" + m_display);
    if (!m_busAddress.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_busAddress);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace qv::test
