/*
 * Checks units against the carried release without writing to them. RunVerify builds the targets,
 * either every selected unit with --all or the one node given otherwise, and runs VerifyOne for
 * each through RunEach. VerifyOne holds its own link's lock, reaches and identifies the unit, and
 * compares main-page checksums with CheckMainPages while reporting progress. TellCheck turns the
 * check into the unit's message and exit code, and the highest code of the endings that count is
 * returned.
 */
#include "cli/verify.h"

#include <algorithm>
#include <string>
#include <vector>

#include "device/format_version.h"
#include "update/firmware_release.h"

namespace qv::cli {
namespace {

// Joins page numbers with ", ": {3, 17} gives "3, 17", and an empty list gives "".
std::string PageList(const std::vector<int>& pages) {
    std::string text;
    for (const int page : pages) {
        if (!text.empty()) text += ", ";
        text += std::to_string(page);
    }
    return text;
}

}  // namespace

void TellCheck(const ReleaseCheck& check, UnitOutcome& out) {
    std::string version;
    if (out.version) FormatVersion(version, *out.version);
    // With no reported version, `runs` is empty and the message carries no version clause.
    const std::string runs = version.empty() ? std::string() : "; the unit reports " + version;
    if (check.stoppedAtPage) {
        // Nothing was written, so the unit is as it was: not reached, not
        // partly written.
        out.exitCode = kExitNoUnit;
        // requestFailed separates a request that could not be sent from one that got no answer.
        out.message = check.requestFailed
                          ? "Device Checksum Read error! (page " +
                                std::to_string(*check.stoppedAtPage) + "); not verified"
                          : "no answer to the checksum request for page " +
                                std::to_string(*check.stoppedAtPage) + "; not verified";
        return;
    }
    out.differingPages = check.differingPages;
    out.checksum = check.checksumTotal;
    // Only a check that HoldsCarriedRelease accepts, together with the reported version, counts as
    // updated.
    if (HoldsCarriedRelease(check, out.version)) {
        out.exitCode = kExitUpdated;
        out.message = std::string(kMatchesText) + runs + "; " + kTrailerNotCheckedText;
        return;
    }
    out.exitCode = kExitDiffers;
    std::string carried;
    FormatVersion(carried, kFileVersion);
    // The version differs even where every page matches: an update cut
    // short in its trailer phase.
    const std::string versionDiffers =
        out.version == kFileVersion
            ? std::string()
            : "the unit reports " + (version.empty() ? std::string("no version") : version) +
                  ", not " + carried;
    // Every page matches here, so the message rests on the version clause alone.
    if (check.differingPages.empty()) {
        out.message = "every main page matches the carried release, but " + versionDiffers;
        return;
    }
    // Pages {4} with a matching version give "page 4 differs from the carried release; the unit
    // reports V1.15". Pages {4, 9} give "pages 4, 9 differ …". A differing version replaces the
    // `runs` clause.
    const bool one = check.differingPages.size() == 1;
    out.message = (one ? "page " : "pages ") + PageList(check.differingPages) +
                  (one ? " differs" : " differ") + " from the carried release" +
                  (versionDiffers.empty() ? runs : "; " + versionDiffers);
}

Ending VerifyOne(const Environment& env, const Target& target, const UnitSelection& selection,
                 bool all) {
    Ending end;
    DeviceLink link(env.bus);
    DeviceLink::Lock lock = link.Acquire(env.stop);
    // The lock is held for the whole check, because ReachUnit and CheckMainPages need it.
    if (!ReachUnit(link, target, selection, all, end)) return end;
    UnitOutcome& out = end.outcome;
    // ReachUnit returned true, so it has filled in the outcome's version.
    env.report.UnitFound(out.device, *out.version);
    const ReleaseCheck check = CheckMainPages(
        link, [&](int checked, int total) { env.report.Progress(out.device, checked, total); });
    TellCheck(check, out);
    return end;
}

int RunVerify(const Environment& env, const Options& options) {
    const UnitSelection selection = UnitSelection::From(options);
    std::vector<Target> targets;
    if (options.all) {
        for (const HidInterfaceInfo& info : SelectedUnits(*env.bus, selection))
            targets.push_back({info.path, info.instance});
    } else {
        // Without --all, the one target is the node given; an empty path means the first selected
        // unit in discovery order.
        targets.push_back({options.device, {}});
    }
    if (targets.empty()) {
        const std::string where = selection.Described();
        env.report.Notice(where.empty() ? std::string(kNoUnitText) : "no Quorvel unit" + where,
                          kExitNoUnit);
        return kExitNoUnit;
    }
    std::vector<std::string> devices;
    for (const Target& t : targets) {
        // A target with an empty path names no node yet, so only named nodes are passed to Expect.
        if (!t.path.empty()) devices.push_back(t.path);
    }
    env.report.Expect(devices);
    std::vector<Ending> endings(targets.size());
    RunEach(targets.size(), [&](std::size_t i) {
        // A thrown exception becomes this unit's ending with kExitNoUnit, so the other threads go
        // on and the unit is still told. The device is "-" when no node was named.
        try {
            endings[i] = VerifyOne(env, targets[i], selection, options.all);
        } catch (const std::exception& e) {
            endings[i].outcome.device = targets[i].path.empty() ? "-" : targets[i].path;
            endings[i].outcome.message =
                std::string("Internal error (") + e.what() + "); nothing was written";
            endings[i].outcome.exitCode = kExitNoUnit;
        }
        TellResult(env.report, endings[i].outcome);
    });
    env.report.Finish();
    return HighestCode(endings, env.report);
}

}  // namespace qv::cli
