/*
 * Turns each report call into one JSON value written as a single line on the results stream. Every
 * event goes through Emit, which dumps without indentation, replaces bytes that are not valid
 * UTF-8, and writes under a mutex so that calls from several threads each put down a whole line.
 * With quiet, only unit-found and progress events are dropped; results, lists, notices, warnings
 * and station events are always written. The keys checksum, version, version_code, port and serial
 * are always present, null when unknown, while differing_pages, version_before and logged appear
 * only when there is something to say.
 */
#include "cli/json_report.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "cli/output_text.h"

namespace qv::cli {
namespace {

// The format pads to four upper-case hex digits: 418 (0x1A2) is written as "0x01A2".
std::string Hex16(std::uint16_t value) {
    return Printed("0x%04X", static_cast<unsigned>(value));
}

// Eight digits, as a checksum is shown: 0xBEEF becomes "0x0000BEEF".
std::string Hex32(std::uint32_t value) {
    return Printed("0x%08X", static_cast<unsigned>(value));
}

// What a device did not tell is null, not an empty text.
nlohmann::json OrNull(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// One JSON object a line on stdout for every event, for machines.
class JsonReport final : public Report {
public:
    JsonReport(std::FILE* results, bool quiet) : m_results(results), m_quiet(quiet) {}

    // Writes nothing; Finish does the same, so only events that happened produce lines.
    void Expect(const std::vector<std::string>&) override {}
    void UnitFound(const std::string& device, std::uint16_t version) override {
        // Quiet drops this event and progress only; every other event is written regardless.
        if (m_quiet) return;
        Emit({{"event", "unit"},
              {"device", device},
              {"version", VersionText(version)},
              {"version_code", Hex16(version)}});
    }
    void Progress(const std::string& device, int done, int total) override {
        if (m_quiet) return;
        Emit({{"event", "progress"}, {"device", device}, {"done", done}, {"total", total}});
    }
    void Result(const UnitOutcome& o) override {
        // "ok" is true only for kExitUpdated. The null placeholders keep those keys in every
        // result line even when the unit told nothing.
        nlohmann::json event = {
            {"event", "result"},       {"device", o.device},     {"ok", o.exitCode == kExitUpdated},
            {"exit_code", o.exitCode}, {"message", o.message},   {"checksum", nullptr},
            {"version", nullptr},      {"version_code", nullptr}};
        event["port"] = OrNull(o.port);
        event["serial"] = OrNull(o.serial);
        if (o.differingPages) event["differing_pages"] = *o.differingPages;
        if (o.checksum) event["checksum"] = Hex32(*o.checksum);
        if (o.versionBefore) event["version_before"] = VersionText(*o.versionBefore);
        // Present, and false, only when something was not logged; otherwise the key is left out.
        if (!o.notLogged.empty()) event["logged"] = false;
        if (o.version) {
            event["version"] = VersionText(*o.version);
            event["version_code"] = Hex16(*o.version);
        }
        Emit(event);
    }
    void Finish() override {}
    void List(const std::vector<ListedUnit>& units) override {
        // One array even when there are no units, so an empty list is still a single line "[]"
        // rather than no output.
        nlohmann::json list = nlohmann::json::array();
        for (const ListedUnit& u : units) {
            nlohmann::json entry = {{"device", u.device},
                                    {"port", OrNull(u.port)},
                                    {"serial", OrNull(u.serial)},
                                    {"opened", u.opened},
                                    {"identified", u.identified},
                                    {"type", nullptr},
                                    {"version", nullptr},
                                    {"version_code", nullptr},
                                    {"update_refused", u.updateRefused},
                                    {"why", u.updateRefused ? nlohmann::json(u.why) : nullptr}};
            if (u.type) entry["type"] = Hex16(*u.type);
            if (u.version) {
                entry["version"] = VersionText(*u.version);
                entry["version_code"] = Hex16(*u.version);
            }
            list.push_back(std::move(entry));
        }
        Emit(list);
    }
    void Notice(const std::string& text, int exitCode) override {
        // Notices go out as "error" events carrying the exit code the command returns with them.
        Emit({{"event", "error"}, {"message", text}, {"exit_code", exitCode}});
    }
    void Warning(const std::string& text) override {
        Emit({{"event", "warning"}, {"message", text}});
    }
    void Info(const std::string& text) override { Emit({{"event", "info"}, {"message", text}}); }
    void Arrived(const std::string& device, const std::string& port,
                 const std::string& serial) override {
        Emit({{"event", "arrived"},
              {"device", device},
              {"port", OrNull(port)},
              {"serial", OrNull(serial)}});
    }
    void Left(const std::string& device) override { Emit({{"event", "left"}, {"device", device}}); }
    void Summary(const StationTally& tally, int exitCode) override {
        Emit({{"event", "summary"},
              {"done", tally.done},
              {"failed", tally.failed},
              {"refused", tally.refused},
              {"not_identified", tally.notIdentified},
              {"not_updated", tally.notUpdated},
              {"exit_code", exitCode}});
    }

private:
    // dump(-1) puts the value on one line. The replace handler substitutes U+FFFD for invalid
    // UTF-8 instead of throwing, as dump does by default.
    void Emit(const nlohmann::json& value) {
        // Whatever the device said, the output stays valid UTF-8 JSON.
        const std::string line =
            value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Only the write is locked; dumping happens outside it, and each line goes out together
        // with its newline.
        std::lock_guard lock(m_mutex);
        WriteText(m_results, line + "\n");
    }

    std::FILE* const m_results;
    const bool m_quiet;  // the results and what ends or warns, no progress
    std::mutex m_mutex;
};

}  // namespace

std::unique_ptr<Report> MakeJsonReport(std::FILE* results, bool quiet) {
    return std::make_unique<JsonReport>(results, quiet);
}

}  // namespace qv::cli
