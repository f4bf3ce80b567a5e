// Runs the command line's update in this process over a bus of the test's
// choosing, with --record and --replay set up as the program sets them up.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/recording.h"
#include "cli/report.h"
#include "cli/verify.h"
#include "device/device_link.h"
#include "sim/sim_bus.h"
#include "tests/cli/recording_cases.h"
#include "update/firmware_release.h"

namespace qv::cli::test {

// What a command told its user.
class ToldReport final : public Report {
public:
    void Expect(const std::vector<std::string>&) override {}
    void UnitFound(const std::string&, std::uint16_t) override {}
    void Progress(const std::string&, int, int) override {}
    void Result(const UnitOutcome& outcome) override {
        std::lock_guard lock(m_mutex);
        results.push_back(outcome);
    }
    void Finish() override {}
    void List(const std::vector<ListedUnit>& units) override {
        std::lock_guard lock(m_mutex);
        listed = units;
    }
    void Notice(const std::string& text, int) override { Tell(text); }
    void Warning(const std::string& text) override { Tell("warning: " + text); }
    void Info(const std::string& text) override {
        std::lock_guard lock(m_mutex);
        infos.push_back(text);
    }

    void Tell(const std::string& text) {
        std::lock_guard lock(m_mutex);
        told.push_back(text);
    }
    std::string Message() const {
        std::lock_guard lock(m_mutex);
        return results.size() == 1 ? results.front().message : std::string("(no one result)");
    }

    mutable std::mutex m_mutex;
    std::vector<UnitOutcome> results;
    std::vector<ListedUnit> listed;
    std::vector<std::string> told;
    std::vector<std::string> infos;  // what is no warning
};

// The first line of a unit's message.
inline std::string FirstLine(const std::string& message) {
    return message.substr(0, message.find('\n'));
}

struct CommandRun {
    int exitCode = -1;
    ToldReport report;
};

// The command as quorvel-update-cli runs it, on `bus` (or, with
// options.replay, on the recording).
inline void RunCommand(std::shared_ptr<HidBus> bus, const Options& options, CommandRun& run) {
    Recordings recordings;
    if (const auto done = recordings.Open(options, bus, run.report)) {
        run.exitCode = *done;
        return;
    }
    Environment env{std::move(bus), recordings.Watching(run.report)};
    env.finish = [&] { recordings.Finish(run.report); };
    switch (options.command) {
        case Options::Command::kList:
            run.exitCode = RunList(env, options);
            break;
        case Options::Command::kVerify:
            run.exitCode = RunVerify(env, options);
            break;
        default:
            run.exitCode = RunUpdate(env, options);
            break;
    }
    recordings.Finish(run.report);
    run.exitCode = recordings.ExitCode(run.exitCode);
}

// A bus with the one simulated unit the recordings were made of.
inline std::shared_ptr<sim::SimBus> RecordedUnitBus(const sim::FaultPlan& faults) {
    auto unit = std::make_shared<sim::SimulatedUnit>(kRecordedType, kRecordedVersion);
    unit->SetVersionAfterUpdate(kFileVersion);
    unit->SetFaultPlan(faults);
    auto bus = std::make_shared<sim::SimBus>();
    bus->Add(kRecordedNode, kTargetVendorId, kTargetProductId, std::move(unit), kRecordedPort,
             kRecordedSerial);
    return bus;
}

inline Options UpdateOptions() {
    Options options;
    options.command = Options::Command::kUpdate;
    return options;
}

}  // namespace qv::cli::test
