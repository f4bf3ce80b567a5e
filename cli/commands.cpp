#include "cli/commands.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/unit_run.h"
#include "cli/unit_selection.h"
#include "device/device_link.h"
#include "device/stop.h"
#include "update/firmware_release.h"
#include "update/release_guard.h"
#include "update/termination_hold.h"
#include "update/update_procedure.h"
#ifdef QV_HAVE_SLEEP_GUARD
#include "update/sleep_inhibitor.h"
#endif

namespace qv::cli {
namespace {

constexpr const char* kNoSleepReason = "Writing firmware to Quorvel units";

// What the bus holds of what the options wait for.
enum class Presence {
    kNone,
    kNotYetOpenable,  // listed, but not to be opened yet (MayOpenLater)
    kOpenable,
};

// A node the kernel has just made is listed before udev's rules have given
// the user access to it, and a unit another program holds is listed too; a
// wait goes on until one can be opened.
Presence Look(HidBus& bus, const Options& options) {
    Presence seen = Presence::kNone;
    for (const HidInterfaceInfo& info : SelectedUnits(bus, UnitSelection::From(options))) {
        OpenFailure why = OpenFailure::kNone;
        if (bus.Open(info.path, &why)) return Presence::kOpenable;
        if (MayOpenLater(why)) seen = Presence::kNotYetOpenable;
    }
    return seen;
}

bool Listed(HidBus& bus, const Options& options) {
    return !SelectedUnits(bus, UnitSelection::From(options)).empty();
}

std::size_t UnitCount(HidBus& bus, const UnitSelection& selection) {
    return SelectedUnits(bus, selection).size();
}

// With --all, once a unit has come: a tray of units plugged in at once
// shows up over a moment, so the bus is walked until no more units than
// ever before have been there for kAllSettleMs. An arrival the wait hears
// only ends one walk's wait early; it does not end the settling. A unit
// that comes and goes again does not keep it going.
void SettleTray(const Environment& env, const UnitSelection& selection) {
    std::size_t most = UnitCount(*env.bus, selection);
    auto quietUntil = env.now() + kAllSettleMs;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - env.now());
        if (left.count() <= 0 || env.stop.stop_requested()) return;
        env.waitForBus(std::min(left, kWaitPollIntervalMs), env.stop);
        const std::size_t now = UnitCount(*env.bus, selection);
        if (now > most) {
            most = now;
            quietUntil = env.now() + kAllSettleMs;
        }
    }
}

// Waits for a unit while --wait allows; false when none came.
// One that stays out of reach to the end is still taken, so that the
// update then says why it cannot open it.
bool WaitForUnit(const Environment& env, const Options& options) {
    if (!options.wait) return Listed(*env.bus, options);
    Presence seen = Look(*env.bus, options);
    if (seen == Presence::kOpenable) return true;
    const auto deadline = env.now() + *options.wait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.now());
        if (env.stop.stop_requested()) return false;
        if (left.count() <= 0) return Listed(*env.bus, options);
        const auto poll = seen == Presence::kNotYetOpenable ? kAccessRetryMs : kWaitPollIntervalMs;
        env.waitForBus(std::min(left, poll), env.stop);
        seen = Look(*env.bus, options);
        if (seen == Presence::kOpenable) break;
    }
    if (options.all) SettleTray(env, UnitSelection::From(options));
    return !env.stop.stop_requested();  // asked to stop while settling: nothing is written
}

}  // namespace

int RunList(const Environment& env, const Options& options) {
    std::vector<ListedUnit> listed;
    for (const HidInterfaceInfo& info : SelectedUnits(*env.bus, UnitSelection::From(options))) {
        ListedUnit entry;
        entry.device = info.path;
        entry.port = info.port;
        entry.serial = info.serial;
        DeviceLink link(env.bus);
        DeviceLink::Lock lock = link.Acquire();
        // The very device listed: one plugged in at its node since is not.
        if (link.FindDeviceWhere([&](const HidInterfaceInfo& now) {
                return now.path == info.path && now.instance == info.instance;
            }) == 0) {
            entry.why = link.FirstSkipped().why == OpenFailure::kBusy
                            ? kInUseText
                            : "cannot open it (no access?)";
            listed.push_back(std::move(entry));
            continue;
        }
        entry.opened = true;
        entry.identified = link.IdentifyDevice() == 1;
        entry.type = link.DeviceType();
        if (entry.type) entry.version = static_cast<std::uint16_t>(link.DeviceVersion());
        if (!entry.type) {
            entry.why = "no answer to the request for its version";
        } else if (!entry.identified) {
            entry.why = "not a Quorvel unit";
        } else if (*entry.version > kFileVersion) {
            entry.why = "runs a newer release; --allow-older puts this one on";
        } else {
            entry.updateRefused = false;
        }
        listed.push_back(std::move(entry));
    }
    const std::string where = UnitSelection::From(options).Described();
    if (listed.empty() && !where.empty() && !options.json) {
        // Units may well be plugged in, only none where the selection looks.
        env.report.Notice("no Quorvel unit" + where, kExitNoUnit);
        return kExitNoUnit;
    }
    // One list, also when it is empty (--json's is one array whatever was
    // asked): the report says so in its own way.
    env.report.List(listed);
    return listed.empty() ? kExitNoUnit : kExitUpdated;
}

int RunUpdate(const Environment& env, const Options& options) {
    // Checked before any unit is touched: the answer is the same for all.
    if (!CarriedReleaseAllowed(!env.bus->IsSimulated())) {
        env.report.Notice(kTestImageRefusedText, kExitRefused);
        return kExitRefused;
    }
    // From here on a Ctrl+C, a hang-up or a kill is held. Before a unit's
    // first erase it ends the command with nothing more written; from the
    // first erase on it waits until the unit is done. Leaving this function
    // ends the hold, and a signal held until then takes effect, once every
    // result has been told.
    TerminationHold noTermination;
    // Ends before the hold on every way out: what was told is written before
    // a signal held can end the program.
    struct FlushBeforeTheHoldEnds {
        const Environment& env;
        ~FlushBeforeTheHoldEnds() {
            if (env.finish) env.finish();
            env.report.Flush();
        }
    } flushFirst{env};
    StopEither stop(env.stop, TerminationHold::StopToken());
    Environment waiting = env;
    waiting.stop = stop.Token();

    const auto noUnit = [&]() -> int {
        if (const int signal = TerminationHold::HeldSignal()) {
            env.report.Notice("interrupted while waiting for a unit; nothing was written",
                              InterruptedExitCode(signal));
            return InterruptedExitCode(signal);
        }
        const std::string where = UnitSelection::From(options).Described();
        const std::string text =
            where.empty() ? std::string(kNoUnitText) : "no Quorvel unit" + where;
        env.report.Notice(options.wait ? text + " within the wait" : text, kExitNoUnit);
        return kExitNoUnit;
    };
    if (!WaitForUnit(waiting, options)) return noUnit();

    const UnitSelection selection = UnitSelection::From(options);
    std::vector<Target> targets;
    if (options.all) {
        for (const HidInterfaceInfo& info : SelectedUnits(*env.bus, selection))
            targets.push_back({info.path, {}});
        if (targets.empty()) return noUnit();  // what came went again before it was counted
    } else {
        targets.push_back({options.device, {}});
    }

    std::vector<std::string> devices;
    for (const Target& t : targets) {
        if (!t.path.empty()) devices.push_back(t.path);
    }
    env.report.Expect(devices);

    // From the first request to the last, a unit must not be cut off: no
    // sleep, and termination signals wait until every unit is done.
    std::vector<Ending> endings(targets.size());
    {
#ifdef QV_HAVE_SLEEP_GUARD
        const SleepInhibitor noSleep(kNoSleepReason);
        // Over ssh logind may lock only some kinds; the user should know.
        if (const std::string warning = noSleep.Warning(); !warning.empty()) {
            env.report.Warning(warning);
        }
#endif
        RunEach(targets.size(), [&](std::size_t i) {
            endings[i] = UpdateOneSafely(env, targets[i], selection,
                                         {options.allowOlder, options.all, false});
            TellResult(env.report, endings[i].outcome);
        });
        env.report.Finish();
    }

    return HighestCode(endings, env.report);
}

}  // namespace qv::cli
