// Whether a unit holds the carried release, asked without writing anything:
// the checksum of every main page, compared with the release's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "device/device_link.h"

namespace qv {

struct ReleaseCheck {
    // The main pages whose checksum differs from the table, in page order.
    std::vector<int> differingPages;
    // The sum of the checksums the unit reported.
    std::uint32_t checksumTotal = 0;
    // Where the check stopped before every page was asked: the page whose
    // request could not be written or got no answer. Empty when every page
    // was checked.
    std::optional<int> stoppedAtPage;
    bool requestFailed = false;  // the stop was a failed write, not a missing answer

    bool Complete() const { return !stoppedAtPage; }
    bool Matches() const { return Complete() && differingPages.empty(); }
};

// The one rule for "holds the carried release": every main page matches,
// and the unit reports the carried version. Pages that match under another
// version are an update cut short in its trailer phase.
bool HoldsCarriedRelease(const ReleaseCheck& check, std::optional<std::uint16_t> version);

// Called after each page that was checked, with how many are.
using CheckProgress = std::function<void(int checked, int total)>;

// Asks the open unit for the checksum of each of the main pages, with
// CMD_READ_CHECKSUM only: nothing is erased or written. The trailer pages
// cannot be checked: the release carries checksums for the main pages only,
// and an update never commits the trailer pages with a write-page request,
// so nothing says what the unit would answer for them. Needs the link's
// lock.
ReleaseCheck CheckMainPages(DeviceLink& link, const CheckProgress& progress = {});

}  // namespace qv
