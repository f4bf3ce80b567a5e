// Whether the carried release may go onto the unit at hand. Both front ends
// ask this before an update; the rule lives here once.
#pragma once

namespace qv {

// The only way to put the generated test image on a unit that may be real
// hardware: this variable set to "1" in the environment. The end-to-end
// tests, whose units are simulated behind real hidraw nodes, set it.
inline constexpr const char* kAllowTestReleaseVariable = "QUORVEL_ALLOW_TEST_RELEASE";

// What the user is told when the test image is refused.
inline constexpr const char* kTestImageRefusedText =
    "This build carries a test image, not a firmware release.\n"
    "Nothing was written to the unit.\n"
    "To update a real unit, build with a real release "
    "(README: \"The carried release\").";

// True unless the carried image is the test image and the unit may be real
// hardware (`onRealHardware`) and the environment does not allow it.
bool CarriedReleaseAllowed(bool onRealHardware);

}  // namespace qv
