// The virtual machine's test program. It runs as root in the guest that
// run-vm.sh boots, where the dummy host controller gives it two USB ports
// and configfs makes the gadgets on them; anywhere else it says so and
// fails rather than skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/skipped_cases.h"
#include "update/release_guard.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The units behind these USB devices are simulated, so the generated
    // test image may go onto them; to the programs they are real hardware.
    setenv(qv::kAllowTestReleaseVariable, "1", 1);
    if (!GTEST_FLAG_GET(list_tests)) {
        for (const char* needed : {"/sys/class/udc/dummy_udc.0", "/sys/class/udc/dummy_udc.1",
                                   "/sys/kernel/config/usb_gadget"}) {
            if (access(needed, F_OK) != 0) {
                std::fprintf(stderr,
                             "vm_tests: no %s: this program runs in the virtual machine that "
                             "tests/vm/run-vm.sh boots\n",
                             needed);
                return 1;
            }
        }
    }
    // Skipped cases are named on the output and counted in the exit code,
    // as in every other run: scripts/test.sh reads them from the guest's.
    return qv::test::RunAllTestsCountingSkips();
}
