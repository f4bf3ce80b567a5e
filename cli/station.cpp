#include "cli/station.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "device/stop.h"

#include "cli/station_log.h"
#include "cli/unit_run.h"
#include "cli/unit_selection.h"
#include "update/release_guard.h"
#include "update/termination_hold.h"
#ifdef QV_HAVE_SLEEP_GUARD
#include "update/sleep_inhibitor.h"
#endif

namespace qv::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoSleepReason = "Writing firmware to Quorvel units";

// One plugging of a device at a node, from its arrival until it has left
// and its result was told.
struct Slot {
    HidInterfaceInfo info;
    UnitChoices choices;
    Clock::time_point start;
    Clock::time_point lastSeen;  // the latest walk that listed it
    std::jthread worker;
    std::atomic<bool> finished{false};
    Ending ending;  // written by the worker before `finished`, read after
    Clock::duration took{};
    bool told = false;    // its result is logged and shown
    int missedWalks = 0;  // walks in a row that did not list it
    bool gone = false;    // its node's removal was announced, or another took its port
    // Its unit could not be opened yet (MayOpenLater): it is tried again
    // then, while it stays plugged in. Its ending is the last try's.
    std::optional<Clock::time_point> retryAt;
    bool retryTold = false;  // the user was told that it is waited for
};

// A plugging that has ended, kept for a while by where it sat and which
// unit it was: a unit that leaves the bus after its update and comes back
// with its new firmware is still that plugging.
struct EndedPlugging {
    std::string port;
    std::string serial;
    Clock::time_point lastSeen;
};

bool SamePlugging(const HidInterfaceInfo& a, const HidInterfaceInfo& b) {
    // A bus that cannot tell pluggings apart names each by its node only.
    return a.path == b.path && a.instance == b.instance;
}

// Windows announces its interface paths in lower case; hidraw's are.
bool SameNode(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// What the station's wait is woken by besides the bus: a unit's end.
class Wake {
public:
    // A token that a unit's end stops from now on.
    StopToken Renew() {
        std::lock_guard lock(m_mutex);
        m_source = StopSource();
        return m_source.get_token();
    }
    void Ring() {
        std::lock_guard lock(m_mutex);
        m_source.request_stop();
    }

private:
    std::mutex m_mutex;
    StopSource m_source;
};

class Station {
public:
    Station(const Environment& env, const Options& options)
        : m_env(env),
          m_selection(UnitSelection::From(options)),
          m_choices{options.allowOlder, true, options.skipCurrent},
          m_began(env.now()) {}

    int Run(StationLog& log) {
        try {
            Serve(log);
        } catch (const std::exception& e) {
            Fault(log, e.what());
        } catch (...) {
            Fault(log, "unknown");
        }
        HoldSleepWhileWriting();
        if (!m_logError.empty()) {
            m_env.report.Notice(m_logError + "; the station has stopped", kExitLogFailed);
        }
        const int code = ExitCode();
        m_env.report.Summary(Tally(), code);
        return code;
    }

private:
    // Until stopped and every unit being written is done.
    void Serve(StationLog& log) {
        StopEither stopped(m_env.stop, TerminationHold::StopToken());
        const auto stopping = [&] {
            return stopped.Token().stop_requested() || !m_logError.empty();
        };
        for (;;) {
            TellFinished(log, stopping());
            if (stopping() && Active() == 0) break;
            Walk(stopping());
            HoldSleepWhileWriting();
            const StopToken woken = m_wake.Renew();
            if (AnyFinishedUntold()) continue;
            // Stopping, only the units' ends are waited for.
            const StopEither either(stopping() ? woken : stopped.Token(), woken);
            m_env.waitForBus(UntilNextWalk(), either.Token());
        }
    }

    // The walk's rhythm, or sooner where a unit is to be tried again.
    std::chrono::milliseconds UntilNextWalk() const {
        std::chrono::milliseconds wait = kStationWalkMs;
        const auto now = m_env.now();
        for (const Slot& slot : m_slots) {
            if (!slot.retryAt) continue;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*slot.retryAt - now);
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        return wait;
    }

    // Something of the station's own went wrong (no memory, say): no new
    // unit is started, and the units being written are finished and told
    // all the same, for the program must not end while they are.
    void Fault(StationLog& log, const std::string& what) noexcept {
        m_faulted = true;
        for (Slot& slot : m_slots) {
            if (slot.worker.joinable()) slot.worker.join();
        }
        try {
            TellFinished(log, true);
            m_env.report.Notice("Internal error (" + what + "); the station has stopped",
                                kExitFailed);
        } catch (...) {
        }
    }

    std::size_t Active() const {
        return static_cast<std::size_t>(
            std::count_if(m_slots.begin(), m_slots.end(), [](const Slot& s) { return !s.told; }));
    }

    bool AnyFinishedUntold() const {
        return std::any_of(m_slots.begin(), m_slots.end(),
                           [](const Slot& s) { return !s.told && s.finished.load(); });
    }

    // Whether a unit that could not be opened is tried again rather than
    // told: while it stays plugged in, for kStationAccessWaitMs from its
    // arrival, and not once the station stops.
    bool TryAgainLater(const Slot& slot, bool stopping) const {
        return !stopping && MayOpenLater(slot.ending.unopened) && !slot.gone &&
               slot.missedWalks < kWalksToLeave && m_env.now() - slot.start < kStationAccessWaitMs;
    }

    // Each unit's result goes into the log, onto the disk, and only then
    // onto the board.
    void TellFinished(StationLog& log, bool stopping) {
        for (Slot& slot : m_slots) {
            if (slot.told) continue;
            if (!slot.retryAt) {
                if (!slot.finished.load()) continue;
                if (slot.worker.joinable()) slot.worker.join();  // none when no thread started
                if (TryAgainLater(slot, stopping)) {
                    WaitForAccess(slot);
                    continue;
                }
            } else if (TryAgainLater(slot, stopping)) {
                continue;
            }
            slot.retryAt.reset();
            slot.told = true;
            UnitOutcome& outcome = slot.ending.outcome;
            // One that ended before it was identified has the walk's word
            // for where it sat and which it was.
            if (outcome.port.empty()) outcome.port = slot.info.port;
            if (outcome.serial.empty()) outcome.serial = slot.info.serial;
            std::string error;
            if (!m_logError.empty()) {
                if (log.IsOpen()) outcome.notLogged = m_logError;
            } else if (!log.Append(outcome,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(slot.took),
                                   error)) {
                m_logError = error;
                outcome.notLogged = error;
            }
            Count(slot.ending);
            m_env.report.Tallied(Tally());
            m_env.report.Result(outcome);
        }
    }

    void WaitForAccess(Slot& slot) {
        slot.finished.store(false);
        slot.retryAt = m_env.now() + kAccessRetryMs;
        if (slot.retryTold) return;
        slot.retryTold = true;
        m_env.report.Warning(slot.ending.outcome.message +
                             "; it is tried again while it stays plugged in, for up to " +
                             std::to_string(kStationAccessWaitMs.count() / 1000) + " s");
    }

    void Count(const Ending& ending) {
        const int code = ending.outcome.exitCode;
        if (ending.outcome.notIdentified) {
            ++m_tally.notIdentified;
        } else if (ending.outcome.message == kConfirmedText) {
            return;  // the plugging it continues was counted
        } else if (code >= kExitSignalBase) {
            ++m_tally.notUpdated;  // nothing was written: a stop came first
        } else if (code == kExitUpdated) {
            ++m_tally.done;
        } else if (code == kExitRefused) {
            ++m_tally.refused;
        } else {
            ++m_tally.failed;
        }
        if (ending.counts) m_highest = std::max(m_highest, code);
    }

    StationTally Tally() const {
        StationTally tally = m_tally;
        tally.running =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_env.now() - m_began);
        return tally;
    }

    int ExitCode() const {
        int code = m_highest;
        if (m_faulted) code = std::max(code, static_cast<int>(kExitFailed));
        if (!m_logError.empty()) code = std::max(code, static_cast<int>(kExitLogFailed));
        return code;
    }

    bool Known(const HidInterfaceInfo& info) const {
        return std::any_of(m_slots.begin(), m_slots.end(),
                           [&](const Slot& s) { return SamePlugging(info, s.info); });
    }

    // What is on the bus now: a plugging not seen before starts its unit,
    // one that has left and been told is forgotten, so that plugging it in
    // again starts again. A plugging has left when its node's removal was
    // announced, when another plugging came to its port with its serial,
    // or when kWalksToLeave walks in a row did not list it: one walk that
    // missed it (a slow sysfs, a walk that raced an event) is not enough.
    void Walk(bool stopping) {
        // Taken before the walk: an announcement is then about what was
        // there before the walk looked.
        const std::vector<std::string> removed =
            m_env.removedNodes ? m_env.removedNodes() : std::vector<std::string>{};
        std::vector<HidInterfaceInfo> present = SelectedUnits(*m_env.bus, m_selection);
        // An interface whose identity could not be read has left between
        // the listing and the look at it, or is not there yet: no plugging,
        // until a later walk reads it.
        std::erase_if(present, [](const HidInterfaceInfo& info) { return info.instance.empty(); });
        const auto now = m_env.now();
        for (Slot& slot : m_slots) {
            const bool listed = std::any_of(present.begin(), present.end(), [&](const auto& info) {
                return SamePlugging(info, slot.info);
            });
            if (listed) {
                slot.lastSeen = now;
                slot.missedWalks = 0;
                continue;
            }
            ++slot.missedWalks;
            if (std::any_of(removed.begin(), removed.end(), [&](const std::string& node) {
                    return SameNode(node, slot.info.path);
                })) {
                slot.gone = true;
            }
            if (!slot.info.port.empty() && !slot.info.serial.empty() &&
                std::any_of(present.begin(), present.end(), [&](const auto& info) {
                    return info.port == slot.info.port && info.serial == slot.info.serial &&
                           !Known(info);
                })) {
                slot.gone = true;
            }
        }
        for (auto it = m_slots.begin(); it != m_slots.end();) {
            if (it->told && (it->gone || it->missedWalks >= kWalksToLeave)) {
                Remember(*it);
                m_env.report.Left(it->info.path);
                it = m_slots.erase(it);
            } else {
                ++it;
            }
        }
        if (stopping) return;  // no new unit is started, none tried again
        for (Slot& slot : m_slots) {
            if (slot.retryAt && slot.missedWalks == 0 && now >= *slot.retryAt) {
                slot.retryAt.reset();
                Begin(slot);
            }
        }
        for (const HidInterfaceInfo& info : present) {
            if (!Known(info)) Start(info);
        }
    }

    void Remember(const Slot& slot) {
        const auto now = m_env.now();
        std::erase_if(m_ended, [&](const EndedPlugging& e) {
            return now - e.lastSeen > kRestartSettleMs ||
                   (e.port == slot.info.port && e.serial == slot.info.serial);
        });
        // Without both, nothing tells the same unit at the same port.
        if (slot.info.port.empty() || slot.info.serial.empty()) return;
        m_ended.push_back({slot.info.port, slot.info.serial, slot.lastSeen});
    }

    // Whether `info` is a plugging that has just ended, back after its
    // unit restarted; it is then taken as that plugging's again.
    bool BackAfterRestart(const HidInterfaceInfo& info) {
        const auto now = m_env.now();
        const auto it = std::find_if(m_ended.begin(), m_ended.end(), [&](const EndedPlugging& e) {
            return e.port == info.port && e.serial == info.serial &&
                   now - e.lastSeen <= kRestartSettleMs;
        });
        if (it == m_ended.end()) return false;
        m_ended.erase(it);
        return true;
    }

    void Start(const HidInterfaceInfo& info) {
        Slot& slot = m_slots.emplace_back();
        slot.info = info;
        slot.start = m_env.now();
        slot.lastSeen = slot.start;
        slot.choices = m_choices;
        slot.choices.confirmRestart = BackAfterRestart(info);
        m_env.report.Arrived(info.path, info.port, info.serial);
        HoldSleepWhileWriting();
        Begin(slot);
    }

    // The unit's work, on a thread of its own: once it arrived, and again
    // for each try at a unit that could not be opened yet.
    void Begin(Slot& slot) {
        const Target target{slot.info.path, slot.info.instance};
        try {
            slot.worker = std::jthread([this, &slot, target] {
                slot.ending = UpdateOneSafely(m_env, target, m_selection, slot.choices);
                slot.took = m_env.now() - slot.start;
                slot.finished.store(true);
                m_wake.Ring();
            });
        } catch (...) {
            // No thread for it: the unit is left alone and said so; it is
            // not tried again while it stays plugged.
            slot.ending = {};
            slot.ending.outcome.device = slot.info.path;
            slot.ending.outcome.port = slot.info.port;
            slot.ending.outcome.serial = slot.info.serial;
            slot.ending.outcome.exitCode = kExitNoUnit;
            slot.ending.outcome.message = "no thread could be started for it; nothing was written";
            slot.finished.store(true);
        }
    }

    // Held from before the first unit's first request until the last unit
    // being written is done; not while the station only waits.
    void HoldSleepWhileWriting() {
#ifdef QV_HAVE_SLEEP_GUARD
        if (Active() > 0 && !m_noSleep) {
            m_noSleep.emplace(kNoSleepReason);
            if (const std::string warning = m_noSleep->Warning(); !warning.empty() && !m_warned) {
                m_env.report.Warning(warning);
                m_warned = true;
            }
        } else if (Active() == 0 && m_noSleep) {
            m_noSleep.reset();
        }
#endif
    }

    const Environment& m_env;
    const UnitSelection m_selection;
    const UnitChoices m_choices;
    const Clock::time_point m_began;
    // Before the slots: a worker rings it as its last act, so it must
    // outlive every worker, which the slots' end joins.
    Wake m_wake;
    std::list<Slot> m_slots;  // a list: the workers hold on to their slot
    std::vector<EndedPlugging> m_ended;
    StationTally m_tally;
    int m_highest = kExitUpdated;
    std::string m_logError;
    bool m_faulted = false;
#ifdef QV_HAVE_SLEEP_GUARD
    std::optional<SleepInhibitor> m_noSleep;
    bool m_warned = false;
#endif
};

// Whether `path` names one of the bus's interfaces, under whatever name.
bool IsInterfaceOnTheBus(HidBus& bus, const std::string& path) {
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, error);
    for (const HidInterfaceInfo& info : bus.Enumerate()) {
        if (info.path == path) return true;
        std::error_code other;
        if (!error && std::filesystem::weakly_canonical(info.path, other) == wanted && !other) {
            return true;
        }
    }
    return false;
}

}  // namespace

int RunStation(const Environment& env, const Options& options) {
    if (!CarriedReleaseAllowed(!env.bus->IsSimulated())) {
        env.report.Notice(kTestImageRefusedText, kExitRefused);
        return kExitRefused;
    }
    StationLog log;
    if (!options.logFile.empty()) {
        std::string error;
        if (IsInterfaceOnTheBus(*env.bus, options.logFile)) {
            // However it looks to the file system, a unit's node takes
            // reports, not log lines.
            error = "the log " + options.logFile + " is a HID device";
            env.report.Notice(error, kExitLogFailed);
            return kExitLogFailed;
        }
        if (!log.Open(options.logFile, error)) {
            env.report.Notice(error, kExitLogFailed);
            return kExitLogFailed;
        }
    }
    // Ctrl+C, a hang-up or a service stop ends the station: no new unit is
    // started, and every unit being written is finished first. It is the
    // station's ordinary end, not an interruption of it.
    TerminationHold noTermination;
    int code = kExitUpdated;
    {
        Station station(env, options);
        code = station.Run(log);
    }
    env.report.Flush();
    noTermination.ReleaseHandled();
    return code;
}

}  // namespace qv::cli
