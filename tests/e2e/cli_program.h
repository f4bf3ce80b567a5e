// The command-line program started as a process of its own inside the
// sandbox, as a terminal, a script or a bench would start it, with its
// stdout and stderr collected. QV_CLI_PROGRAM is the program's path.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulated_unit.h"
#include "tests/support/child_reaping.h"

namespace qv::e2e {

class Program {
public:
    // A bound on a hung program, not a timing.
    static constexpr std::chrono::seconds kTimeout{60};

    enum class Output {
        kRead,        // stdout and stderr are pipes that the test reads
        kReaderGone,  // stdout's reader has gone at once (`| head -1` done)
        kUnread,      // stdout is a pipe of the least size, read once ReadOut() is called
        kClosed,      // started with stdout and stderr closed (`>&- 2>&-`)
        kAllClosed,   // started with stdin, stdout and stderr closed (`<&- >&- 2>&-`)
        kTerminal,    // stdout and stderr are one terminal, which the test reads as stdout
    };

#ifdef QV_CLI_PROGRAM
    // `ignored`: signals the program is started with ignored, as nohup, a
    // script's `&` or a service manager may start it.
    explicit Program(std::vector<std::string> args, Output output = Output::kRead,
                     std::vector<int> ignored = {})
        : Program(QV_CLI_PROGRAM, std::move(args), output, std::move(ignored)) {}
#endif

    // Another of the project's programs, `path`.
    Program(std::string path, std::vector<std::string> args, Output output,
            std::vector<int> ignored = {}) {
        args.insert(args.begin(), std::move(path));
        // Built before the fork: the child of a process with threads calls
        // only what is safe there.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        const bool closed = output == Output::kClosed || output == Output::kAllClosed;
        const bool terminal = output == Output::kTerminal;
        if (terminal ? !OpenTerminal(out)
                     : !closed && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) {
            ADD_FAILURE() << "no pipes or terminal for the program's output";
            return;
        }
        if (output == Output::kUnread) fcntl(out[1], F_SETPIPE_SZ, 4096);
        m_pid = fork();
        if (m_pid < 0) ADD_FAILURE() << "cannot start " << argv[0];
        if (m_pid == 0) {
            if (closed) {
                if (output == Output::kAllClosed) close(STDIN_FILENO);
                close(STDOUT_FILENO);
                close(STDERR_FILENO);
            } else {
                dup2(out[1], STDOUT_FILENO);
                dup2(terminal ? out[1] : err[1], STDERR_FILENO);
            }
            for (const int signal : ignored) ::signal(signal, SIG_IGN);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (closed) return;
        close(out[1]);
        if (err[1] >= 0) close(err[1]);
        if (output == Output::kReaderGone) {
            close(out[0]);
            out[0] = -1;
        }
        m_outFd = out[0];
        if (output != Output::kUnread) ReadOut();
        if (err[0] >= 0) m_errReader = std::thread([this, fd = err[0]] { Drain(fd, m_err); });
    }

    // Starts reading stdout, if that has not begun.
    void ReadOut() {
        if (m_outReader.joinable()) return;
        m_outReader = std::thread([this, fd = m_outFd] {
            if (fd >= 0) Drain(fd, m_out);
        });
    }
    ~Program() {
        if (m_pid > 0 && !m_status) End(true);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    void Signal(int signal) {
        kill(m_pid, signal);
    }
    pid_t Pid() const {
        return m_pid;
    }

    // What stdout has given so far, while the program runs.
    std::string OutSoFar() {
        std::lock_guard lock(m_outputMutex);
        return m_out;
    }

    // The exit status as waitpid gives it; the program is killed once it
    // has run for kTimeout.
    int Wait() {
        return End(false);
    }
    // Waits until stdout has said `text` (within the program's own timeout),
    // while the program runs; polled every millisecond.
    bool AwaitOut(const std::string& text) {
        ReadOut();
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(m_outputMutex);
                if (m_out.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Whether the program ends within `bound` while its stdout is not read
    // (Output::kUnread); once it has, what it wrote is read all the same.
    bool EndsUnread(std::chrono::seconds bound) {
        if (m_status) return true;
        const std::optional<int> status = qv::test::ReapWithin(m_pid, bound);
        if (!status) return false;
        ReadOut();
        JoinReaders();
        m_status = status;
        return true;
    }
    int ExitCode() {
        const int status = Wait();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& Out() {
        Wait();
        return m_out;
    }
    const std::string& Err() {
        Wait();
        return m_err;
    }
    std::vector<std::string> OutLines() {
        std::vector<std::string> lines;
        std::istringstream in(Out());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // A terminal of a usual size: its leader in fds[0], its follower in fds[1].
    static bool OpenTerminal(int fds[2]) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 120;
        if (openpty(&fds[0], &fds[1], nullptr, nullptr, &size) != 0) return false;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        return true;
    }

    // The program's status once it has ended, or has been killed; every
    // wait bounded (a program that SIGKILL cannot end fails the test and is
    // left behind).
    int End(bool killFirst) {
        if (m_status) return *m_status;
        if (m_pid <= 0) {
            m_status = -1;  // never started; the constructor has said why
            return *m_status;
        }
        ReadOut();  // the program may be waiting to write
        const std::optional<int> status =
            killFirst ? qv::test::KillAndReap(m_pid)
                      : qv::test::ReapOrKill(m_pid, kTimeout, "the program");
        JoinReaders();
        m_status = status.value_or(-1);
        return *m_status;
    }

    // Once the program has ended its output ends too, unless a process it
    // left behind still holds it: the readers then give up after
    // kOutputBound, and the test fails.
    void JoinReaders() {
        const auto until = std::chrono::steady_clock::now() + kOutputBound;
        m_readUntil.store(until.time_since_epoch().count());
        if (m_outReader.joinable()) m_outReader.join();
        if (m_errReader.joinable()) m_errReader.join();
        if (m_outputHeld.load()) {
            ADD_FAILURE() << "the program's output stayed open " << kOutputBound.count()
                          << " s after it ended";
        }
    }

    // Until the other end is closed (a terminal's leader then fails to
    // read), or until the bound JoinReaders sets has passed.
    void Drain(int fd, std::string& into) {
        char buf[4096];
        for (;;) {
            if (std::chrono::steady_clock::now().time_since_epoch().count() > m_readUntil.load()) {
                m_outputHeld.store(true);
                break;
            }
            pollfd ready{fd, POLLIN, 0};
            const int polled = poll(&ready, 1, kDrainPollMs);
            if (polled < 0 && errno != EINTR) break;
            if (polled <= 0) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(m_outputMutex);
            into.append(buf, static_cast<std::size_t>(n));
        }
        close(fd);
    }

    // How long the output may stay open after the program has ended, and
    // how often a reader looks whether that has passed.
    static constexpr std::chrono::seconds kOutputBound{20};
    static constexpr int kDrainPollMs = 100;

    pid_t m_pid = -1;
    int m_outFd = -1;
    std::thread m_outReader, m_errReader;
    std::mutex m_outputMutex;  // m_out and m_err while their readers run
    std::string m_out, m_err;
    // The readers' bound, on the steady clock; none until the program ends.
    std::atomic<std::chrono::steady_clock::rep> m_readUntil{
        std::numeric_limits<std::chrono::steady_clock::rep>::max()};
    std::atomic<bool> m_outputHeld{false};
    std::optional<int> m_status;
};

// What `update` and `update --device` say of a node another program holds.
inline std::string InUseLine(const std::string& node) {
    return node + ": cannot open " + node + ": in use by another program";
}

// Waits, bounded by the program's own timeout, until the unit has taken
// that many writes.
inline bool AwaitWrites(const sim::SimulatedUnit& unit, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
    while (unit.WriteCount() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qv::e2e
