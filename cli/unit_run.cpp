#include "cli/unit_run.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "update/firmware_release.h"
#include "update/release_check.h"
#include "update/termination_hold.h"
#include "update/update_procedure.h"
#include "update/update_view.h"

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

namespace {

int ExitFor(UpdateResult result) {
    switch (result) {
        case UpdateResult::kInterrupted:
            return InterruptedExitCode(TerminationHold::HeldSignal());
        case UpdateResult::kUpdated:
            return kExitUpdated;
        case UpdateResult::kNotReached:
            return kExitNoUnit;
        case UpdateResult::kRefused:
        case UpdateResult::kWrongUnit:
            return kExitRefused;
        case UpdateResult::kFailed:
            break;
    }
    return kExitFailed;
}

// The update's visible effects, as the command line shows them: progress
// goes to the report, the closing message becomes the unit's result.
class CliUpdateView final : public UpdateView {
public:
    CliUpdateView(Report& report, std::string device, bool allowOlder)
        : m_report(report), m_device(std::move(device)), m_allowOlder(allowOlder) {}

    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    void SetProgressRange(int /*low*/, int high) override { m_total = high; }
    void SetProgressStep(int step) override { m_step = step; }
    void SetProgressPos(int pos) override {
        m_pos = pos;
        m_report.Progress(m_device, m_pos, m_total);
    }
    void StepProgress() override { SetProgressPos(std::min(m_pos + m_step, m_total)); }
    void SetDeviceVersionText(const std::string&) override {}
    void ShowMessage(const std::string& text, const std::string& /*caption*/) override {
        m_message = text;
    }
    bool IsShiftDown(ShiftKey /*key*/) override { return m_allowOlder; }

    const std::string& Message() const { return m_message; }

private:
    Report& m_report;
    const std::string m_device;
    const bool m_allowOlder;
    int m_total = 0, m_step = 1, m_pos = 0;
    std::string m_message;
};

// One unit, on a link of its own: found, identified, updated. `writing` is
// set once the unit's first erase has gone out.
Ending UpdateOne(const Environment& env, const Target& target, const UnitSelection& selection,
                 const UnitChoices& choices, bool& writing) {
    const bool allowOlder = choices.allowOlder;
    const bool all = choices.all;
    Ending end;
    UnitOutcome& out = end.outcome;
    out.device = target.path.empty() ? std::string(1, '-') : target.path;
    if (const int signal = TerminationHold::HeldSignal()) {
        // Asked to end before this unit was even opened.
        out.message = kInterruptedText;
        out.exitCode = InterruptedExitCode(signal);
        return end;
    }
    DeviceLink link(env.bus);
    DeviceLink::Lock lock = link.Acquire();
    if (!ReachUnit(link, target, selection, all, end)) return end;
    out.versionBefore = out.version;
    if ((choices.skipCurrent || choices.confirmRestart) && out.version == kFileVersion) {
        // Only the checksums say the pages are the release's; the version
        // alone would pass a unit whose update was cut short after its
        // first pages.
        const ReleaseCheck check = CheckMainPages(link);
        if (HoldsCarriedRelease(check, out.version)) {
            out.exitCode = kExitUpdated;
            out.message = choices.confirmRestart ? kConfirmedText : kAlreadyCurrentText;
            out.checksum = check.checksumTotal;
            return end;
        }
    }
    env.report.UnitFound(out.device, static_cast<std::uint16_t>(link.DeviceVersion()));
    CliUpdateView view(env.report, out.device, allowOlder);
    UpdateProcedure update(link, view);
    UpdateResult result = UpdateResult::kFailed;
    try {
        result = update.RunUpdate(FirmwareImage.data());
    } catch (...) {
        writing = update.Erased();
        throw;
    }
    out.exitCode = ExitFor(result);
    out.message = view.Message();
    out.version = static_cast<std::uint16_t>(link.DeviceVersion());
    if (result == UpdateResult::kUpdated) out.checksum = update.ChecksumTotal();
    return end;
}

}  // namespace

// UpdateOne, whatever goes wrong inside it: the program must not end while
// other units are being written, and this unit's end must still be told.
Ending UpdateOneSafely(const Environment& env, const Target& target, const UnitSelection& selection,
                       const UnitChoices& choices) noexcept {
    bool writing = false;
    std::string what;
    try {
        return UpdateOne(env, target, selection, choices, writing);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown";
    }
    Ending end;
    end.outcome.device = target.path.empty() ? std::string(1, '-') : target.path;
    if (writing) {
        end.outcome.message = "Internal error (" + what +
                              ") after writing began: the unit is partly written; update it again";
        end.outcome.exitCode = kExitFailed;
    } else {
        end.outcome.message = "Internal error (" + what + "); nothing was written";
        end.outcome.exitCode = kExitNoUnit;
    }
    return end;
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
