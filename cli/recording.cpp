#include "cli/recording.h"

#include <filesystem>
#include <system_error>
#include <utility>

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
    if (recording.imageSha256 == kImageSha256) return;
    report.Warning("the recording was made with another firmware image (release " +
                   recording.release + ", SHA-256 " + recording.imageSha256 +
                   "); this program carries " + CarriedRelease() + " (SHA-256 " + kImageSha256 +
                   "), so its data will differ from the recorded");
}

}  // namespace

RecordingSource ThisProgram() {
    RecordingSource source;
    source.program = "quorvel-update-cli " QV_PROGRAM_VERSION;
    source.release = CarriedRelease();
    source.testImage = kReleaseIsTestImage;
    source.imageSha256 = kImageSha256;
    source.system = SystemDescription();
    return source;
}

std::optional<int> Recordings::Open(const Options& options, std::shared_ptr<HidBus>& bus,
                                    Report& report) {
    if (!options.replay.empty()) {
        std::string why;
        std::optional<sim::Recording> recording = sim::LoadRecording(options.replay, why);
        if (!recording) {
            report.Notice("cannot replay " + options.replay + ": " + why, kExitUsage);
            return kExitUsage;
        }
        WarnOfAnotherImage(*recording, report);
        m_replay = std::make_shared<sim::ReplayBus>(
            std::move(*recording),
            options.replayFast ? sim::ReplayPace::kFast : sim::ReplayPace::kRecorded);
        bus = m_replay;
    }
    if (!options.record.empty()) {
        // The evidence and the program's own output are never written over.
        std::vector<KeptFile> kept = OutputFiles();
        if (m_replay) {
            if (const auto replayed = IdentityOfPath(options.replay)) {
                kept.push_back({*replayed, "the recording being replayed"});
            }
        }
        std::FILE* open = nullptr;
        if (options.all) {
            // Each unit's file is made beside this name once the unit is
            // found; where they would go is checked now.
            std::error_code error;
            const std::filesystem::path dir =
                std::filesystem::absolute(options.record, error).parent_path();
            if (error || !std::filesystem::is_directory(dir, error)) {
                report.Notice("cannot record beside " + options.record + ": " + dir.string() +
                                  " is no directory",
                              kExitUsage);
                return kExitUsage;
            }
        } else {
            std::string why;
            open = OpenRecordingFile(options.record, why, kept);
            if (open == nullptr) {
                report.Notice("cannot record into " + options.record + ": " + why, kExitUsage);
                return kExitUsage;
            }
        }
        m_recorder = std::make_shared<RecordingBus>(std::move(bus), ThisProgram(), options.record,
                                                    options.all, open, std::move(kept));
        bus = m_recorder;
    }
    return std::nullopt;
}

void Recordings::Finish(Report& report) {
    if (std::exchange(m_finished, true)) return;
    if (m_recorder) {
        m_recorder->Close();
        for (const std::string& problem : m_recorder->Problems()) {
            report.Warning("the recording is incomplete: " + problem);
        }
    }
    if (m_replay) {
        if (const std::string verdict = m_replay->Verdict(); !verdict.empty()) {
            report.Warning(verdict);
        }
    }
}

}  // namespace qv::cli
