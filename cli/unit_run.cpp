#include "cli/unit_run.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "update/update_procedure.h"

namespace qv::cli {

int InterruptedExitCode(int signal) {
    return kExitSignalBase + signal;
}

bool ReachUnit(DeviceLink& link, const Target& target, const UnitSelection& selection, bool all,
               Ending& end) {
    UnitOutcome& out = end.outcome;
    out.device = target.path;
    const int found = link.FindDeviceWhere([&](const HidInterfaceInfo& info) {
        if (!target.path.empty() && info.path != target.path) return false;
        if (!target.instance.empty() && info.instance != target.instance) return false;
        return selection.Matches(info);
    });
    if (found == 0) {
        out.exitCode = kExitNoUnit;
        const DeviceLink::SkippedInterface& skipped = link.FirstSkipped();
        end.unopened = skipped.why;
        if (skipped.why == OpenFailure::kBusy) {
            // Another program (the window, another command line) is at work
            // on it: nothing of ours may go between its requests.
            out.device = skipped.path;
            out.message = "cannot open " + skipped.path + ": " + kInUseText;
            out.exitCode = kExitRefused;
        } else if (skipped.why == OpenFailure::kNoAccess) {
            out.device = skipped.path;
            out.message = "cannot open " + skipped.path +
                          ": no access to it (see the README on access to the unit)";
        } else if (!target.path.empty()) {
            out.message = "no Quorvel unit at " + target.path;
        } else if (const std::string where = selection.Described(); !where.empty()) {
            out.message = "no Quorvel unit" + where;
            out.device.assign(1, '-');
        } else {
            out.message = kNoUnitText;
            out.device.assign(1, '-');  // no node: the bus had none
        }
        return false;
    }
    const HidInterfaceInfo& kept = link.KeptInterface();
    out.device = kept.path;
    out.port = kept.port;
    out.serial = kept.serial;
    if (link.IdentifyDevice() == 1) {
        out.version = static_cast<std::uint16_t>(link.DeviceVersion());
        return true;
    }
    // The window's Device field text for it; nothing is written.
    out.message = kUnknownDeviceMessage;
    out.notIdentified = true;
    if (link.DeviceType()) {
        // It answered as another kind of device: refused, and with --all no
        // unit of ours, so it does not decide the code.
        out.exitCode = kExitRefused;
        out.version = static_cast<std::uint16_t>(link.DeviceVersion());
        end.counts = !all;
    } else {
        // No answer to the first request (gone, or silent): a unit of ours
        // that could not be reached, which counts.
        out.exitCode = kExitNoUnit;
    }
    return false;
}

void TellResult(Report& report, const UnitOutcome& outcome) noexcept {
    try {
        report.Result(outcome);
    } catch (...) {
    }
}

int HighestCode(const std::vector<Ending>& endings, Report& report) {
    int code = -1;
    for (const Ending& e : endings) {
        if (e.counts) code = std::max(code, e.outcome.exitCode);
    }
    if (code >= 0) return code;
    report.Notice(kNoUnitText, kExitNoUnit);
    return kExitNoUnit;
}

void RunEach(std::size_t count, const std::function<void(std::size_t)>& one) {
    if (count == 0) return;
    // One thread and one link a unit: each has its own 1 ms frames on the
    // bus, so units side by side take the time of one. A unit whose thread
    // cannot be started is done on this one afterwards.
    std::vector<std::jthread> workers;
    std::vector<std::size_t> leftOver;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        try {
            workers.emplace_back(one, i);
        } catch (...) {
            leftOver.push_back(i);
        }
    }
    one(count - 1);
    for (const std::size_t i : leftOver) one(i);
}

}  // namespace qv::cli
