#include "update/release_guard.h"

#include <cstdlib>
#include <cstring>

#include "update/firmware_release.h"

namespace qv {

bool CarriedReleaseAllowed(bool onRealHardware) {
    if (!kReleaseIsTestImage || !onRealHardware) return true;
    // Exactly "1": a variable that is merely present, empty or "0" lifts
    // nothing.
    const char* allow = std::getenv(kAllowTestReleaseVariable);
    return allow != nullptr && std::strcmp(allow, "1") == 0;
}

}  // namespace qv
