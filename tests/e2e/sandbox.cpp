#include "tests/e2e/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::e2e {
namespace {

std::string g_skipReason = "the sandbox was never entered";
std::string g_udevSkipReason = "the sandbox was never entered";
pid_t g_child = -1;
ino_t g_startNetwork = 0;  // the network namespace the program started in

ino_t NetworkNamespace() {
    struct stat st {};
    return stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The sandbox only works as root with FUSE and namespaces at hand; these
// are the environments where it cannot, as opposed to a fault in the set-up.
bool IsEnvironmental(int err) {
    return err == EPERM || err == EACCES || err == ENOSYS;
}

void ForwardSignal(int) {
    // The child is init of its pid namespace and ignores what it has no
    // handler for; SIGKILL takes the whole namespace down.
    if (g_child > 0) kill(g_child, SIGKILL);
}

// The exit code of `pid`, shell style: 128 + the signal that killed it.
int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool MakeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A fresh /dev for the namespace: a tmpfs with the host's harmless nodes
// bound in, built aside and then moved over /dev, so the host's /dev is
// never written to.
bool BuildDev(const std::string& stage, std::string& error) {
    if (mkdir(stage.c_str(), 0755) != 0 ||
        mount("qv-dev", stage.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) {
        error = Errno("cannot mount a tmpfs for /dev");
        return false;
    }
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty", "fuse"}) {
        const std::string host = std::string("/dev/") + name, own = stage + "/" + name;
        if (access(host.c_str(), F_OK) != 0) continue;
        if (!MakeFile(own) || mount(host.c_str(), own.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error = Errno(("cannot bind " + host).c_str());
            return false;
        }
    }
    const struct {
        const char* target;
        const char* name;
    } links[] = {{"/proc/self/fd", "fd"},
                 {"/proc/self/fd/0", "stdin"},
                 {"/proc/self/fd/1", "stdout"},
                 {"/proc/self/fd/2", "stderr"}};
    for (const auto& l : links) {
        if (symlink(l.target, (stage + "/" + l.name).c_str()) != 0) {
            error = Errno("cannot link /dev entries");
            return false;
        }
    }
    const std::string shm = stage + "/shm";
    if (mkdir(shm.c_str(), 01777) != 0 ||
        mount("qv-shm", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0 ||
        mkdir((stage + "/pts").c_str(), 0755) != 0 ||
        mkdir((stage + "/" + kBridgeDirName).c_str(), 0755) != 0) {
        error = Errno("cannot create /dev folders");
        return false;
    }
    // Terminals of the sandbox's own, for programs started on one.
    if (mount("qv-pts", (stage + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0 ||
        symlink("pts/ptmx", (stage + "/ptmx").c_str()) != 0) {
        error = Errno("cannot mount a devpts for /dev/pts");
        return false;
    }
    if (mount(stage.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
        error = Errno("cannot move the private /dev into place");
        return false;
    }
    rmdir(stage.c_str());
    return true;
}

// A fresh /run for the namespace: the host's entries bound in, and udev's
// control file, whose presence tells libudev's monitor that udev runs (and
// so that messages on udev's group are worth listening for). Built aside
// and moved over /run, so the host's /run is never written to.
bool BuildRun(const std::string& stage, std::string& error) {
    if (mkdir(stage.c_str(), 0755) != 0 ||
        mount("qv-run", stage.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        error = Errno("cannot mount a tmpfs for /run");
        return false;
    }
    DIR* host = opendir("/run");
    if (host == nullptr) {
        error = Errno("cannot list /run");
        return false;
    }
    bool ok = true;
    while (const dirent* entry = readdir(host)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "udev") continue;
        const std::string from = "/run/" + name, to = stage + "/" + name;
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) continue;  // gone meanwhile
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            ok = n >= 0 &&
                 symlink(std::string(target, static_cast<std::size_t>(n)).c_str(), to.c_str()) == 0;
        } else if (S_ISDIR(st.st_mode)) {
            ok = mkdir(to.c_str(), st.st_mode & 07777) == 0 &&
                 mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        } else {
            ok = MakeFile(to) && mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
        }
        if (!ok) {
            error = Errno(("cannot bind " + from).c_str());
            break;
        }
    }
    closedir(host);
    if (!ok) return false;
    if (mkdir((stage + "/udev").c_str(), 0755) != 0 || !MakeFile(stage + "/udev/control")) {
        error = Errno("cannot create udev's control file");
        return false;
    }
    if (mount(stage.c_str(), "/run", nullptr, MS_MOVE, nullptr) != 0) {
        error = Errno("cannot move the private /run into place");
        return false;
    }
    rmdir(stage.c_str());
    return true;
}

// What udev's messages need; the other tests run without it.
void BuildUdevWorld() {
    g_startNetwork = NetworkNamespace();
    if (unshare(CLONE_NEWNET) != 0) {
        g_udevSkipReason = Errno("no network namespace of its own");
        return;
    }
    const std::string stage = "/sys/.qv-run";
    std::string error;
    if (!BuildRun(stage, error)) {
        umount2(stage.c_str(), MNT_DETACH);
        rmdir(stage.c_str());
        g_udevSkipReason = error;
        return;
    }
    g_udevSkipReason.clear();
}

// Runs in the process that runs the tests, inside the new namespaces.
bool BuildWorld(std::string& error, bool& environmental) {
    environmental = false;
    // Nothing mounted from here on may reach the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = Errno("cannot make the mounts private");
        environmental = IsEnvironmental(errno);
        return false;
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        error = Errno("cannot mount /proc");
        environmental = IsEnvironmental(errno);
        return false;
    }
    // The tmpfs over /sys also hosts the staging folder of the new /dev,
    // which must be built while the host's /dev is still in view.
    if (mount("qv-sys", "/sys", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
        error = Errno("cannot mount a tmpfs over /sys");
        environmental = IsEnvironmental(errno);
        return false;
    }
    if (!BuildDev("/sys/.qv-dev", error)) return false;
    if (mkdir("/sys/class", 0755) != 0 || mkdir("/sys/devices", 0755) != 0 ||
        mkdir("/sys/bus", 0755) != 0) {
        error = Errno("cannot create the /sys folders");
        return false;
    }
    // libudev refuses a /sys that is not sysfs unless told not to check.
    setenv("SYSTEMD_DEVICE_VERIFY_SYSFS", "0", 1);
    BuildUdevWorld();
    return true;
}

}  // namespace

const std::string& SandboxSkipReason() {
    return g_skipReason;
}

const std::string& UdevEventsSkipReason() {
    return g_skipReason.empty() ? g_udevSkipReason : g_skipReason;
}

bool InPrivateNetwork() {
    const ino_t now = NetworkNamespace();
    return g_startNetwork != 0 && now != 0 && now != g_startNetwork;
}

SandboxEntry EnterSandbox() {
    SandboxEntry entry;
    if (geteuid() != 0) {
        entry.reason = "needs root: the tests mount a private /sys and /dev and a FUSE file system";
        g_skipReason = entry.reason;
        return entry;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        entry.reason = Errno("no usable /dev/fuse");
        g_skipReason = entry.reason;
        return entry;
    }
    // The parent stays in the host's pid namespace; its next child is the
    // first process of the new one and shares the new mount namespace.
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        entry.reason = Errno("unshare of the mount and pid namespaces is not permitted");
        g_skipReason = entry.reason;
        return entry;
    }
    // The child tells from this pipe whether its parent is still alive: the
    // parent lies outside the child's pid namespace, so getppid() is no use.
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) {
        entry.reason = Errno("pipe");
        g_skipReason = entry.reason;
        return entry;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        entry.reason = Errno("fork");
        g_skipReason = entry.reason;
        return entry;
    }
    if (child == 0) {
        // If the parent is killed (a test run's timeout), so is the whole
        // namespace, FUSE server included: nothing is left hanging.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(lifeline[1]);
        pollfd parentGone{lifeline[0], POLLIN, 0};
        if (poll(&parentGone, 1, 0) != 0) _exit(1);  // it died before the prctl
        close(lifeline[0]);
        // This process is init of the new pid namespace, which the kernel
        // shields from signals and the sanitizers' leak check cannot stop
        // for its scan; the tests run in its child, and it only waits.
        const pid_t worker = fork();
        if (worker < 0) _exit(1);
        if (worker > 0) _exit(WaitFor(worker));
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // init gone: the namespace is ending anyway
        std::string error;
        bool environmental = false;
        if (!BuildWorld(error, environmental)) {
            if (!environmental) {
                std::fprintf(stderr, "e2e sandbox: %s\n", error.c_str());
                _exit(1);
            }
            entry.reason = error;
            g_skipReason = entry.reason;
            return entry;
        }
        g_skipReason.clear();
        entry.outcome = SandboxEntry::Outcome::kInside;
        return entry;
    }

    close(lifeline[0]);  // the write end stays open until this process ends
    g_child = child;
    struct sigaction forward {};
    forward.sa_handler = ForwardSignal;
    sigemptyset(&forward.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &forward, nullptr);
    entry.outcome = SandboxEntry::Outcome::kFinished;
    entry.exitCode = WaitFor(child);
    return entry;
}

}  // namespace qv::e2e
