// A recording played through the replay bus into the link, the update and
// verify, as --replay does. Each input is a list of edits to a recording of
// a good run (an update, or a verify of a unit that holds the release): an
// answer's bytes changed, an answer that timed out, failed, was stopped or
// came short, input dropped before a request, a write that failed, an
// exchange left out or an answer more, the recording cut off, an exchange's
// time, the unit's serial. Each edited line is written as the recorder
// writes it and read back as --replay reads it. The writes stay as
// recorded, so the run keeps to the recording until an edit sends it
// elsewhere; from there the recorded unit answers no more.
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/unit_run.h"
#include "cli/verify.h"
#include "device/device_link.h"
#include "device/recording.h"
#include "sim/replay_bus.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/fuzz/fuzz_target.h"
#include "update/firmware_release.h"
#include "update/release_check.h"
#include "update/update_procedure.h"

namespace qv::fuzz {
namespace {

using sim::RecordedExchange;
using Kind = RecordedExchange::Kind;

// The pauses the update makes for the unit: no unit here needs them.
const UpdateProcedure::Pause kNoPause = [](std::chrono::milliseconds) {};

class QuietView final : public UpdateView {
public:
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    void SetProgressRange(int, int) override {}
    void SetProgressStep(int) override {}
    void SetProgressPos(int) override {}
    void StepProgress() override {}
    void SetDeviceVersionText(const std::string&) override {}
    void ShowMessage(const std::string& text, const std::string&) override { message = text; }
    bool IsShiftDown(ShiftKey) override { return allowOlder; }
    std::string message;
    bool allowOlder = false;
};

// Notes every exchange with the unit as the recorder would write it.
class NotingPort final : public HidPort {
public:
    NotingPort(std::unique_ptr<HidPort> inner, std::vector<RecordedExchange>& noted)
        : m_inner(std::move(inner)), m_noted(noted) {}
    bool Write(const HidReport& report) override {
        RecordedExchange e;
        e.kind = Kind::kWrite;
        e.written = m_inner->Write(report);
        e.report = report;
        Note(e);
        return e.written;
    }
    ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                    qv::StopToken stop) override {
        RecordedExchange e;
        e.kind = Kind::kRead;
        e.result = m_inner->Read(report, deadline, std::move(stop));
        if (e.result == ReadResult::kAnswered) e.report = report;
        Note(e);
        return e.result;
    }
    std::size_t DiscardInput() override {
        RecordedExchange e;
        e.kind = Kind::kDrop;
        e.dropped = m_inner->DiscardInput();
        Note(e);
        return e.dropped;
    }

private:
    void Note(RecordedExchange& e) {
        e.us = static_cast<std::int64_t>(m_noted.size()) * 100;
        e.line = m_noted.size() + 2;
        m_noted.push_back(e);
    }
    std::unique_ptr<HidPort> m_inner;
    std::vector<RecordedExchange>& m_noted;
};

class NotingBus final : public HidBus {
public:
    explicit NotingBus(std::shared_ptr<HidBus> inner) : m_inner(std::move(inner)) {}
    std::vector<HidInterfaceInfo> Enumerate() override { return m_inner->Enumerate(); }
    using HidBus::Open;
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override {
        std::unique_ptr<HidPort> port = m_inner->Open(path, why);
        if (!port) return nullptr;
        return std::make_unique<NotingPort>(std::move(port), noted);
    }
    bool IsSimulated() const override { return true; }
    std::vector<RecordedExchange> noted;

private:
    std::shared_ptr<HidBus> m_inner;
};

struct Runs {
    sim::Recording update, verify;
};

// The unit reached and identified, as every command reaches it; then the
// update or the check of its pages. Returns what the user is told.
std::string RunOn(const std::shared_ptr<HidBus>& bus, bool update, bool allowOlder) {
    DeviceLink link(bus, std::chrono::milliseconds(1));
    DeviceLink::Lock lock = link.Acquire();
    cli::Ending end;
    if (!cli::ReachUnit(link, {}, {}, false, end)) return end.outcome.message;
    if (update) {
        QuietView view;
        view.allowOlder = allowOlder;
        UpdateProcedure procedure(link, view, kNoPause);
        procedure.RunUpdate(FirmwareImage.data());
        return view.message;
    }
    cli::TellCheck(CheckMainPages(link), end.outcome);
    return end.outcome.message;
}

sim::Recording Noted(const std::shared_ptr<sim::SimBus>& sim, bool update) {
    auto noting = std::make_shared<NotingBus>(sim);
    RunOn(noting, update, false);
    sim::Recording recording;
    recording.unit = sim->Enumerate().front();
    recording.exchanges = std::move(noting->noted);
    recording.lines = recording.exchanges.size() + 1;
    return recording;
}

// A good update of a unit that runs V1.10, and a verify of it afterwards.
const Runs& GoodRuns() {
    static const Runs runs = [] {
        auto unit = std::make_shared<sim::SimulatedUnit>(kDeviceTypeId, 0x0110);
        unit->SetVersionAfterUpdate(kFileVersion);
        auto bus = std::make_shared<sim::SimBus>();
        bus->Add("/dev/hidraw0", kTargetVendorId, kTargetProductId, unit, "1-1", "QV-FUZZ");
        Runs made;
        made.update = Noted(bus, true);
        made.verify = Noted(bus, false);
        return made;
    }();
    return runs;
}

// An exchange the edits changed or added, whose line is still to be read.
constexpr std::size_t kEditedLine = 0;

// What the edits changed beyond the exchanges' outcomes and answers.
struct Edited {
    bool time = false;  // an exchange's time, to any value
};

RecordedExchange Read(std::int64_t us, ReadResult result, const HidReport& report) {
    RecordedExchange e;
    e.kind = Kind::kRead;
    e.us = us;
    e.result = result;
    e.report = report;
    e.line = kEditedLine;
    return e;
}

void Edit(Input& input, sim::Recording& recording, Edited& edited) {
    std::vector<RecordedExchange>& exchanges = recording.exchanges;
    const std::uint8_t op = input.Byte();
    if (op % 12 == 11) {  // the unit's serial, any bytes
        recording.unit.serial = input.Bytes(input.Byte() % 16);
        return;
    }
    if (exchanges.empty()) return;
    const std::size_t at = input.Word() % exchanges.size();
    RecordedExchange& e = exchanges[at];
    e.line = kEditedLine;
    switch (op % 12) {
        case 0:  // an answer's byte
            e.report[input.Byte() % kReportSize] = input.Byte();
            break;
        case 1:
            if (e.kind == Kind::kRead) e = Read(e.us, ReadResult::kTimedOut, e.report);
            break;
        case 2:
            if (e.kind == Kind::kRead) e = Read(e.us, ReadResult::kFailed, e.report);
            break;
        case 3:
            if (e.kind == Kind::kRead) e = Read(e.us, ReadResult::kStopped, e.report);
            break;
        case 4:
            if (e.kind == Kind::kRead) {
                e.result = ReadResult::kFailed;
                e.shortLength = 1 + input.Byte() % (kPayloadSize - 1);
            }
            break;
        case 5: {  // input dropped before it
            RecordedExchange drop;
            drop.kind = Kind::kDrop;
            drop.dropped = input.Byte() % 4;
            drop.us = e.us;
            drop.line = kEditedLine;
            exchanges.insert(exchanges.begin() + static_cast<std::ptrdiff_t>(at), drop);
            break;
        }
        case 6:
            if (e.kind == Kind::kWrite) e.written = false;
            break;
        case 7:
            exchanges.erase(exchanges.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case 8: {  // an answer more, after this one
            RecordedExchange more = Read(e.us, ReadResult::kAnswered, e.report);
            more.report[Payload(1)] = input.Byte();
            exchanges.insert(exchanges.begin() + static_cast<std::ptrdiff_t>(at) + 1, more);
            break;
        }
        case 9:
            exchanges.resize(at);
            break;
        default: {
            std::uint64_t us = 0;
            for (int i = 0; i < 8; ++i) us = us << 8 | input.Byte();
            e.us = static_cast<std::int64_t>(us);
            edited.time = true;
            break;
        }
    }
}

// The line the recorder writes for an exchange.
std::string LineOf(const RecordedExchange& e) {
    switch (e.kind) {
        case Kind::kWrite:
            return RecordedWriteLine(e.us, e.report, e.written);
        case Kind::kRead:
            return RecordedReadLine(e.us, e.result, e.report, e.shortLength);
        case Kind::kDrop:
            break;
    }
    return RecordedDropLine(e.us, e.dropped);
}

bool SameExchange(const RecordedExchange& a, const RecordedExchange& b) {
    const bool reported =
        a.kind == Kind::kWrite || (a.kind == Kind::kRead && a.result == ReadResult::kAnswered);
    return a.kind == b.kind && a.us == b.us && a.written == b.written && a.result == b.result &&
           a.shortLength == b.shortLength && a.dropped == b.dropped &&
           (!reported || a.report == b.report);
}

// The header and every edited line, written as the recorder writes them
// and read back as --replay reads them: what the recorder wrote, the
// reader takes as it was, unless a time is out of what a recording can
// hold. The lines no edit touched are the good run's. False when the
// reader refused the lines.
bool ReadBack(sim::Recording& recording, const Edited& edited) {
    RecordingSource source;
    source.program = "quorvel-update-cli";
    source.release = "V1.15";
    source.testImage = kReleaseIsTestImage;
    source.imageSha256 = kImageSha256;
    source.system = "Linux";
    std::string text = RecordingHeaderLine(source, recording.unit) + "\n";
    for (const RecordedExchange& e : recording.exchanges) {
        if (e.line == kEditedLine) text += LineOf(e) + "\n";
    }
    std::istringstream file(text);
    std::string why;
    const std::optional<sim::Recording> read = sim::ParseRecording(file, why);
    if (!read) {
        QV_FUZZ_CHECK(edited.time);
        return false;
    }
    recording.unit = read->unit;
    std::size_t next = 0;
    for (RecordedExchange& e : recording.exchanges) {
        if (e.line != kEditedLine) continue;
        QV_FUZZ_CHECK(next < read->exchanges.size());
        QV_FUZZ_CHECK(SameExchange(e, read->exchanges[next]));
        e = read->exchanges[next++];
    }
    QV_FUZZ_CHECK(next == read->exchanges.size());
    // Lines as a file of these exchanges numbers them.
    for (std::size_t i = 0; i < recording.exchanges.size(); ++i) {
        recording.exchanges[i].line = i + 2;
    }
    recording.lines = recording.exchanges.size() + 1;
    return true;
}

}  // namespace

QV_FUZZ_TARGET(ReplayedRun) {
    Input input(data, size);
    const std::uint8_t mode = input.Byte();
    const bool update = (mode & 1) == 0;
    sim::Recording recording = update ? GoodRuns().update : GoodRuns().verify;
    Edited edited;
    while (!input.Empty()) Edit(input, recording, edited);
    if (!ReadBack(recording, edited)) return 0;
    auto bus = std::make_shared<sim::ReplayBus>(std::move(recording), sim::ReplayPace::kFast);
    const std::string told = RunOn(bus, update, (mode & 2) != 0);
    QV_FUZZ_CHECK(!told.empty());
    // A good recording left as it is replays to its end, and ends as it did.
    const std::string verdict = bus->Verdict();
    if (size <= 1) {
        QV_FUZZ_CHECK(verdict.empty());
        QV_FUZZ_CHECK(told.rfind(update ? "Update and Verify OK!" : cli::kMatchesText, 0) == 0);
    }
    return 0;
}

}  // namespace qv::fuzz
