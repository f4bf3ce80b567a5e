#include "update/release_check.h"

#include "update/firmware_release.h"

namespace qv {

bool HoldsCarriedRelease(const ReleaseCheck& check, std::optional<std::uint16_t> version) {
    return check.Matches() && version == kFileVersion;
}

ReleaseCheck CheckMainPages(DeviceLink& link, const CheckProgress& progress) {
    ReleaseCheck check;
    constexpr int kPages = static_cast<int>(kMainPageCount);
    for (int page = 0; page < kPages; ++page) {
        if (!link.SendReadChecksum(PageAddress(static_cast<std::size_t>(page)))) {
            check.stoppedAtPage = page;
            check.requestFailed = true;
            return check;
        }
        // Unlike the update, a read that fails is not passed over: the
        // in-report would still hold the previous page's checksum, and a
        // page the unit never vouched for would count as checked.
        if (link.ReadAnswer() != ReadResult::kAnswered) {
            check.stoppedAtPage = page;
            return check;
        }
        const std::uint32_t reported = DecodeChecksum(link.InReport());
        check.checksumTotal += reported;
        if (reported != PageChecksumTable[static_cast<std::size_t>(page)]) {
            check.differingPages.push_back(page);
        }
        if (progress) progress(page + 1, kPages);
    }
    return check;
}

}  // namespace qv
