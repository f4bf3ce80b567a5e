/*
 * Sets up --record and --replay around the command's bus and report. Open puts a ReplayBus in
 * place of the bus, then wraps whichever bus results in a RecordingBus. Watching wraps the report
 * in a Watcher that passes every call on and keeps each unit's end, handing it to the recorder as
 * it comes. Finish, once, ends the remaining recordings with the command's notice, closes them,
 * and compares a replay's end with the recorded one. ExitCode then turns a divergence into
 * kExitReplayDiverged. The Watcher takes the recorder as Open left it, so Open must come before
 * Watching, and Finish before ExitCode.
 */
#include "cli/recording.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "device/format_version.h"
#include "update/firmware_release.h"

#ifndef QV_PROGRAM_VERSION
#error "QV_PROGRAM_VERSION must name the program's version"
#endif

namespace qv::cli {
namespace {

std::string CarriedRelease() {
    std::string release;
    FormatVersion(release, kFileVersion);
    return release;
}

// The recorded unit's requests are this program's only if it carries the
// image they were made with.
void WarnOfAnotherImage(const sim::Recording& recording, Report& report) {
    // Only the image hashes are compared; the release names appear in the warning but are not
    // checked.
    if (recording.imageSha256 == kImageSha256) return;
    report.Warning("the recording was made with another firmware image (release " +
                   recording.release + ", SHA-256 " + recording.imageSha256 +
                   "); this program carries " + CarriedRelease() + " (SHA-256 " + kImageSha256 +
                   "), so its data will differ from the recorded");
}

// How a command ended for one unit (or for none): what a recording's last
// line holds.
struct End {
    std::string message;
    int exitCode = 0;
};

std::string EndText(const End& end) {
    // Example: a message "updated" with exit code 0 reads "updated (exit 0)".
    return OneLine(end.message) + " (exit " + std::to_string(end.exitCode) + ")";
}

// A listed unit's line, as its recording ends with it.
End ListedEnd(const ListedUnit& unit) {
    std::string message = "listed: ";
    if (!unit.opened) {
        message += "cannot open it";
    } else if (!unit.identified) {
        message += "not a Quorvel unit";
    } else {
        std::string version = "no version";
        if (unit.version) {
            version.clear();
            FormatVersion(version, *unit.version);
        }
        message +=
            version + (unit.updateRefused ? ", update refused: " + unit.why : ", would update");
    }
    // Every listed unit ends with kExitUpdated, whatever its line says.
    return {message, kExitUpdated};
}

bool DirectoryWritable(const std::filesystem::path& dir) {
#ifdef _WIN32
    // Mode 2 asks _access whether the directory can be written to.
    return _access(dir.string().c_str(), 2) == 0;
#else
    // Making a file in a directory takes both write and search permission on it.
    return access(dir.c_str(), W_OK | X_OK) == 0;
#endif
}

void AddWord(std::string& to, const std::string& word) {
    // Each word is put after a space; RecordedCommand drops the first one at the end.
    to += ' ';
    to += word;
}

}  // namespace

// Passes everything on, and keeps each unit's end.
class Recordings::Watcher final : public Report {
public:
    Watcher(Report& inner, std::shared_ptr<RecordingBus> recorder)
        : m_inner(inner), m_recorder(std::move(recorder)) {}

    // The end told for the unit at `node`, else what ended the command.
    std::optional<End> EndOf(const std::string& node) const {
        // The first end kept for the node wins. A node with no end of its own gets the command's
        // notice, and std::nullopt when there is none.
        std::lock_guard lock(m_mutex);
        for (const auto& [device, end] : m_ends) {
            if (device == node) return end;
        }
        return m_notice;
    }
    std::optional<End> Notice() const {
        std::lock_guard lock(m_mutex);
        return m_notice;
    }

    void Expect(const std::vector<std::string>& devices) override { m_inner.Expect(devices); }
    void UnitFound(const std::string& device, std::uint16_t version) override {
        m_inner.UnitFound(device, version);
    }
    void Progress(const std::string& device, int done, int total) override {
        m_inner.Progress(device, done, total);
    }
    void Result(const UnitOutcome& outcome) override {
        // The end is kept, and passed to the recorder, before the inner report hears of it.
        Ended(outcome.device, {outcome.message, outcome.exitCode});
        m_inner.Result(outcome);
    }
    void Finish() override { m_inner.Finish(); }
    void List(const std::vector<ListedUnit>& units) override {
        // A list command has no Result per unit; each listed unit's line becomes its end.
        for (const ListedUnit& unit : units) Ended(unit.device, ListedEnd(unit));
        m_inner.List(units);
    }
    void Notice(const std::string& text, int exitCode) override {
        {
            // The lock covers only the store. The latest notice replaces any earlier one, and the
            // inner report is called outside the lock.
            std::lock_guard lock(m_mutex);
            m_notice = End{text, exitCode};
        }
        m_inner.Notice(text, exitCode);
    }
    void Warning(const std::string& text) override { m_inner.Warning(text); }
    void Info(const std::string& text) override { m_inner.Info(text); }
    void Arrived(const std::string& device, const std::string& port,
                 const std::string& serial) override {
        m_inner.Arrived(device, port, serial);
    }
    void Left(const std::string& device) override { m_inner.Left(device); }
    void Summary(const StationTally& tally, int exitCode) override {
        m_inner.Summary(tally, exitCode);
    }
    void Tallied(const StationTally& tally) override { m_inner.Tallied(tally); }
    void Tick() override { m_inner.Tick(); }
    std::chrono::milliseconds TickInterval() const override { return m_inner.TickInterval(); }
    void Flush() override { m_inner.Flush(); }

private:
    void Ended(const std::string& device, const End& end) {
        // When only replaying there is no recorder, and ends are only kept. The recorder is told
        // outside the lock.
        if (m_recorder) m_recorder->Ended(device, end.message, end.exitCode);
        std::lock_guard lock(m_mutex);
        m_ends.emplace_back(device, end);
    }

    Report& m_inner;
    const std::shared_ptr<RecordingBus> m_recorder;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, End>> m_ends;  // guarded by m_mutex
    std::optional<End> m_notice;                      // guarded by m_mutex
};

std::string RecordedCommand(const Options& options) {
    std::string text;
    // The switch adds a word for each command it names, so for those `text` starts with a space,
    // which substr(1) removes. Example: --simulate=3 with --all and --json on update gives
    // "--simulate=3 update --all --json".
    if (options.simulatedUnits != 0)
        AddWord(text, "--simulate=" + std::to_string(options.simulatedUnits));
    if (!options.replay.empty()) AddWord(text, "--replay FILE");
    if (options.replayFast) AddWord(text, "--replay-fast");
    switch (options.command) {
        case Options::Command::kList:
            AddWord(text, "list");
            break;
        case Options::Command::kVerify:
            AddWord(text, "verify");
            break;
        case Options::Command::kStation:
            AddWord(text, "station");
            break;
        case Options::Command::kUpdate:
        case Options::Command::kNone:
            AddWord(text, "update");
            break;
    }
    if (!options.device.empty()) AddWord(text, "--device " + options.device);
    if (options.all) AddWord(text, "--all");
    if (!options.port.empty()) AddWord(text, "--port " + options.port);
    if (!options.serial.empty()) AddWord(text, "--serial " + options.serial);
    if (options.allowOlder) AddWord(text, "--allow-older");
    if (options.skipCurrent) AddWord(text, "--skip-current");
    if (options.wait) AddWord(text, "--wait=" + std::to_string(options.wait->count()));
    if (options.json) AddWord(text, "--json");
    if (options.quiet) AddWord(text, "--quiet");
    if (!options.logFile.empty()) AddWord(text, "--log FILE");
    if (!options.record.empty()) AddWord(text, "--record FILE");
    return text.substr(1);
}

Recordings::Recordings() = default;
Recordings::~Recordings() = default;

RecordingSource ThisProgram(const Options& options) {
    RecordingSource source;
    // Adjacent string literals join, so the macro's version follows the program name in one
    // literal.
    source.program = "quorvel-update-cli " QV_PROGRAM_VERSION;
    source.release = CarriedRelease();
    source.testImage = kReleaseIsTestImage;
    source.imageSha256 = kImageSha256;
    source.system = SystemDescription();
    source.command = RecordedCommand(options);
    return source;
}

std::optional<int> Recordings::Open(const Options& options, std::shared_ptr<HidBus>& bus,
                                    Report& report) {
    // The replay comes first, so when both are given the recorder wraps the replayed bus and
    // records the replayed exchange.
    if (!options.replay.empty()) {
        std::string why;
        std::optional<sim::Recording> recording = sim::LoadRecording(options.replay, why);
        if (!recording) {
            report.Notice("cannot replay " + options.replay + ": " + why, kExitUsage);
            return kExitUsage;
        }
        WarnOfAnotherImage(*recording, report);
        // A cut-off recording is still played, up to its last whole line, with a warning.
        if (recording->cutAtLine != 0) {
            report.Warning("the recording is cut off in line " +
                           std::to_string(recording->cutAtLine) + "; it is played up to line " +
                           std::to_string(recording->lines) + ", its last whole one");
        }
        m_replay = std::make_shared<sim::ReplayBus>(
            std::move(*recording),
            options.replayFast ? sim::ReplayPace::kFast : sim::ReplayPace::kRecorded);
        bus = m_replay;
    }
    if (!options.record.empty()) {
        // The evidence and the program's own output are never written over.
        std::vector<KeptFile> kept = OutputFiles();
        if (m_replay) {
            // The replayed file is added to the files never written over only when its identity
            // can be read.
            if (const auto replayed = IdentityOfPath(options.replay)) {
                kept.push_back({*replayed, "the recording being replayed"});
            }
        }
        std::FILE* open = nullptr;
        const bool station = options.command == Options::Command::kStation;
        // With --all or a station, each unit gets a file of its own beside the given name, and
        // nothing is opened now.
        m_listFiles = options.all || station;
        if (m_listFiles) {
            // Each unit's file is made beside this name once the unit is
            // found; where they would go is checked now.
            std::error_code error;
            const std::filesystem::path dir =
                std::filesystem::absolute(options.record, error).parent_path();
            std::string why;
            std::error_code absent;
            // The error from this check is not used; is_directory with an error_code returns false
            // when it fails.
            if (std::filesystem::is_directory(options.record, absent)) {
                why = "it is a directory; name a file in it, and the units' files go beside that";
            } else if (error || !std::filesystem::is_directory(dir, error)) {
                why = dir.string() + " is no directory";
            } else if (!DirectoryWritable(dir)) {
                why = dir.string() + " cannot be written to";
            }
            if (!why.empty()) {
                report.Notice("cannot record beside " + options.record + ": " + why, kExitUsage);
                return kExitUsage;
            }
        } else {
            std::string why;
            // For one unit, the file is opened now, checked against the files it must not write
            // over.
            open = OpenRecordingFile(options.record, why, kept);
            if (open == nullptr) {
                report.Notice("cannot record into " + options.record + ": " + why, kExitUsage);
                return kExitUsage;
            }
        }
        // A station records each plugging, --all each unit, and otherwise the first unit found
        // goes into the one file.
        const UnitFiles files = station       ? UnitFiles::kEachPlugging
                                : options.all ? UnitFiles::kEachUnit
                                              : UnitFiles::kFirstInFile;
        // The recorder takes the bus over, the replay bus included, along with the opened file
        // (null when units get their own) and the files it must not write over.
        m_recorder = std::make_shared<RecordingBus>(std::move(bus), ThisProgram(options),
                                                    options.record, files, open, std::move(kept));
        bus = m_recorder;
    }
    // std::nullopt means the command goes on with `bus` as set here.
    return std::nullopt;
}

Report& Recordings::Watching(Report& report) {
    // The recorder is captured as it is now, so a watcher made before Open records nothing.
    m_watcher = std::make_unique<Watcher>(report, m_recorder);
    return *m_watcher;
}

void Recordings::Finish(Report& report) {
    // std::exchange sets the flag and returns its old value, so every call after the first returns
    // here.
    if (std::exchange(m_finished, true)) return;
    if (m_recorder) {
        // A unit that has no result of its own ends as the command did.
        if (m_watcher) {
            if (const std::optional<End> notice = m_watcher->Notice()) {
                m_recorder->EndAll(notice->message, notice->exitCode);
            }
        }
        // Closed before its problems and files are read, so what failed in writing out is
        // included.
        m_recorder->Close();
        for (const std::string& problem : m_recorder->Problems()) {
            report.Warning("the recording is incomplete: " + problem);
        }
        if (m_listFiles) {
            for (const std::string& file : m_recorder->Files())
                report.Info("recorded into " + file);
        }
    }
    if (m_replay) {
        if (const std::string verdict = m_replay->Verdict(); !verdict.empty()) {
            report.Warning(verdict);
            m_diverged = true;
        }
        // The recorded end is compared with the end this run gave the recorded unit's node, or
        // with the command's notice when that unit has none.
        const std::optional<sim::RecordedEnd>& recorded = m_replay->Played().end;
        const std::optional<End> now =
            m_watcher ? m_watcher->EndOf(m_replay->Played().unit.path) : std::nullopt;
        if (!recorded) {
            report.Info("replay: the recording holds no result to compare this run's with");
        } else if (now && now->message == recorded->message &&
                   now->exitCode == recorded->exitCode) {
            report.Info("replay: ended as recorded");
        } else {
            report.Warning("replay: recorded: " + EndText({recorded->message, recorded->exitCode}) +
                           "; now: " + (now ? EndText(*now) : std::string("no result")));
            m_diverged = true;
        }
    }
}

int Recordings::ExitCode(int code) const {
    // A divergence, found only in Finish, overrides whatever code the command ended with.
    return m_diverged ? kExitReplayDiverged : code;
}

}  // namespace qv::cli
