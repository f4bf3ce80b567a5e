// A desktop session of its own for an accessibility test: an X server
// (Xvfb) and a private D-Bus session bus, on which the accessibility bus
// is started on demand. Nothing of it is shared with the machine's own
// session, and everything it started is stopped when it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::test {

// A process started with an environment of the caller's choosing; its
// standard input is a pipe the caller writes to.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program's path. `keepFd`, when not -1, stays open in
    // the child under its own number.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int keepFd = -1);
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    bool Write(const std::string& text);
    // Closes its standard input and waits up to `grace` for it to leave
    // before killing it. Its exit status, or -1 when it had to be killed.
    int Finish(std::chrono::milliseconds grace);
    // SIGTERM, then SIGKILL if it is still there after `grace`.
    void Stop(std::chrono::milliseconds grace);
    // The exit status once it has left by itself within `timeout`, else -1.
    int WaitExit(std::chrono::milliseconds timeout);

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

class A11ySession {
public:
    A11ySession();
    ~A11ySession();
    A11ySession(const A11ySession&) = delete;
    A11ySession& operator=(const A11ySession&) = delete;

    // Empty once the X server and the bus run; otherwise why the tests
    // cannot (a missing program, a server that did not come up).
    const std::string& SkipReason() const { return m_skipReason; }
    // The session's own variables (DISPLAY, DBUS_SESSION_BUS_ADDRESS) on
    // top of this process's environment, for the processes it runs.
    std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;

private:
    bool StartX();
    bool StartBus();

    std::string m_skipReason;
    std::string m_display;
    std::string m_busAddress;
    ChildProcess m_x;
    ChildProcess m_bus;
};

}  // namespace qv::test
