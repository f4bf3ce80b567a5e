// The private world the end-to-end tests run in: own mount, pid and network
// namespaces, a tmpfs /sys holding only the interfaces the tests create, a
// private /dev with the usual nodes plus the bridge's mount point, and a
// private /run with the machine's entries plus udev's control file. Nothing
// of it is visible outside, and it all goes away with the process.
#pragma once

#include <string>

namespace qv::e2e {

// Where the bridge mounts, inside the private /dev; the /dev/hidrawN links
// point into it.
inline constexpr const char* kBridgeDirName = "qv-hidraw";
inline std::string BridgeMountDir() {
    return std::string("/dev/") + kBridgeDirName;
}

struct SandboxEntry {
    enum class Outcome {
        kInside,    // this process runs the tests inside the sandbox
        kSkip,      // the sandbox cannot exist here: `reason` says why
        kFinished,  // the parent side: the tests ran in a child
    };
    Outcome outcome = Outcome::kSkip;
    std::string reason;
    int exitCode = 0;  // kFinished: the child's
};

// To be called by main() while the process has a single thread. The caller
// runs the tests for kInside and kSkip, and returns exitCode for kFinished.
SandboxEntry EnterSandbox();

// Empty inside a working sandbox; otherwise why the tests must skip.
const std::string& SandboxSkipReason();

// Empty where the tests can play udev: the sandbox has a network namespace of
// its own (so udev messages sent in it reach no listener of the machine) and
// a /run of its own in which udev counts as running. Otherwise why the tests
// that send udev's events must skip.
const std::string& UdevEventsSkipReason();

// True while this process is in a network namespace other than the one the
// program was started in.
bool InPrivateNetwork();

}  // namespace qv::e2e
