#include "cli/station.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/access_retry.h"
#include "cli/pluggings.h"
#include "cli/sleep_hold.h"
#include "cli/station_count.h"
#include "cli/station_log.h"
#include "cli/unit_run.h"
#include "cli/unit_selection.h"
#include "device/stop.h"
#include "update/release_guard.h"
#include "update/termination_hold.h"

namespace qv::cli {
namespace {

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

// The station's steps: it walks the bus, starts each new plugging's unit on
// a thread of its own, tells each result (into the log, then onto the
// board), and waits for the bus, a unit's end or a stop.
class Station {
public:
    Station(const Environment& env, const Options& options)
        : m_env(env),
          m_selection(UnitSelection::From(options)),
          m_choices{options.allowOlder, true, options.skipCurrent},
          m_count(env.now()) {}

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
        const int code = m_count.ExitCode(m_faulted, !m_logError.empty());
        m_env.report.Summary(m_count.Tally(m_env.now()), code);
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
            if (stopping() && m_pluggings.Active() == 0) break;
            Walk(stopping());
            HoldSleepWhileWriting();
            const StopToken woken = m_wake.Renew();
            if (AnyFinishedUntold()) continue;
            // Stopping, only the units' ends are waited for.
            const StopEither either(stopping() ? woken : stopped.Token(), woken);
            m_env.waitForBus(UntilNextWalk(m_pluggings, m_env.now()), either.Token());
        }
    }

    // Something of the station's own went wrong (no memory, say): no new
    // unit is started, and the units being written are finished and told
    // all the same, for the program must not end while they are.
    void Fault(StationLog& log, const std::string& what) noexcept {
        m_faulted = true;
        for (Plugging& plugging : m_pluggings) plugging.work.Join();
        try {
            TellFinished(log, true);
            m_env.report.Notice("Internal error (" + what + "); the station has stopped",
                                kExitFailed);
        } catch (...) {
        }
    }

    bool AnyFinishedUntold() const {
        return std::any_of(m_pluggings.begin(), m_pluggings.end(),
                           [](const Plugging& p) { return !p.told && p.work.finished.load(); });
    }

    // Each unit that has ended and is not tried again is told.
    void TellFinished(StationLog& log, bool stopping) {
        for (Plugging& plugging : m_pluggings) {
            if (plugging.told) continue;
            UnitWork& work = plugging.work;
            if (!work.retryAt) {
                if (!work.finished.load()) continue;
                work.Join();
                if (TryAgainLater(plugging, stopping, m_env.now())) {
                    WaitForAccess(plugging, m_env.now(), m_env.report);
                    continue;
                }
            } else if (TryAgainLater(plugging, stopping, m_env.now())) {
                continue;
            }
            work.retryAt.reset();
            Tell(log, plugging);
        }
    }

    // A unit's result goes into the log, onto the disk, and only then onto
    // the board.
    void Tell(StationLog& log, Plugging& plugging) {
        plugging.told = true;
        UnitOutcome& outcome = plugging.work.ending.outcome;
        // One that ended before it was identified has the walk's word for
        // where it sat and which it was.
        if (outcome.port.empty()) outcome.port = plugging.info.port;
        if (outcome.serial.empty()) outcome.serial = plugging.info.serial;
        std::string error;
        if (!m_logError.empty()) {
            if (log.IsOpen()) outcome.notLogged = m_logError;
        } else if (!log.Append(
                       outcome,
                       std::chrono::duration_cast<std::chrono::milliseconds>(plugging.work.took),
                       error)) {
            m_logError = error;
            outcome.notLogged = error;
        }
        m_count.Add(plugging.work.ending);
        m_env.report.Tallied(m_count.Tally(m_env.now()));
        m_env.report.Result(outcome);
    }

    // What is on the bus now: a plugging that has left and been told is
    // forgotten, one not seen before starts its unit, one whose unit could
    // not be opened yet is tried again when its time has come.
    void Walk(bool stopping) {
        // Taken before the walk: an announcement is then about what was
        // there before the walk looked.
        const std::vector<std::string> removed =
            m_env.removedNodes ? m_env.removedNodes() : std::vector<std::string>{};
        std::vector<HidInterfaceInfo> listed = SelectedUnits(*m_env.bus, m_selection);
        const auto now = m_env.now();
        const Pluggings::Walked walked = m_pluggings.Walk(std::move(listed), removed, now);
        for (const std::string& node : walked.left) m_env.report.Left(node);
        if (stopping) return;  // no new unit is started, none tried again
        for (Plugging& plugging : m_pluggings) {
            if (RetryDue(plugging, now)) {
                plugging.work.retryAt.reset();
                Begin(plugging);
            }
        }
        for (const HidInterfaceInfo& info : walked.arrived) Start(info);
    }

    void Start(const HidInterfaceInfo& info) {
        Plugging& plugging = m_pluggings.Add(info, m_env.now());
        plugging.work.choices = m_choices;
        plugging.work.choices.confirmRestart = plugging.backAfterRestart;
        m_env.report.Arrived(info.path, info.port, info.serial);
        HoldSleepWhileWriting();
        Begin(plugging);
    }

    void Begin(Plugging& plugging) {
        plugging.work.Begin(m_env, plugging.info, m_selection, plugging.arrived,
                            [this] { m_wake.Ring(); });
    }

    void HoldSleepWhileWriting() { m_sleepHold.Follow(m_pluggings.Active() > 0, m_env.report); }

    const Environment& m_env;
    const UnitSelection m_selection;
    const UnitChoices m_choices;
    // Before the pluggings: a unit's thread rings it as its last act, so it
    // must outlive every such thread, which the pluggings' end joins.
    Wake m_wake;
    Pluggings m_pluggings;
    StationCount m_count;
    std::string m_logError;
    bool m_faulted = false;
    SleepHoldWhileWriting m_sleepHold;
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
