// The end-to-end test program. Started from outside, it sets up the
// sandbox (or finds it cannot, and the tests skip) and runs the tests in
// its child inside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/e2e/sandbox.h"
#include "tests/support/skipped_cases.h"
#include "update/release_guard.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The units behind these hidraw nodes are simulated, so the generated
    // test image may go onto them; to the program they are real hardware.
    setenv(qv::kAllowTestReleaseVariable, "1", 1);
    // Listing the tests (the build does, to register them) needs no sandbox.
    if (!GTEST_FLAG_GET(list_tests)) {
        const qv::e2e::SandboxEntry entry = qv::e2e::EnterSandbox();
        if (entry.outcome == qv::e2e::SandboxEntry::Outcome::kFinished) {
            // Straight out: this process has joined the new pid namespace
            // for its children, which ended with them, so an exit-time hook
            // that starts a process (the leak check's) could only fail.
            std::fflush(nullptr);
            _exit(entry.exitCode);
        }
    }
    return qv::test::RunAllTestsCountingSkips();
}
