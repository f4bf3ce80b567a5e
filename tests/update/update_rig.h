// The update procedure's test rig: one simulated unit behind the HID seam,
// a link with a short answer timeout, and a view that records every visible
// effect of an update. Every run through it must keep the unit's protocol,
// whatever it was made to go through.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "device/stop.h"
#include "sim/sim_bus.h"
#include "tests/support/looks_real_bus.h"
#include "tests/support/unit_verdict.h"
#include "update/firmware_release.h"
#include "update/update_procedure.h"

namespace qv::test {

using sim::FaultPlan;
using sim::SimBus;
using sim::SimulatedUnit;
using sim::TraceEntry;
using namespace std::chrono_literals;

inline const std::string kOkText = "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115";
inline const std::string kVersionRefused =
    "Device version is higher than File version\nCan't be Updated!";

// Writes of a full update: read-info, 11 per main page, 9 per trailer page,
// read-info.
constexpr int kWritesPerMainPage = 11;
constexpr int kWritesPerTrailerPage = 9;
constexpr int kFirstTrailerWrite = 1 + 83 * kWritesPerMainPage;                  // 914
constexpr int kFinalInfoWrite = kFirstTrailerWrite + 8 * kWritesPerTrailerPage;  // 986
constexpr int kTotalWrites = kFinalInfoWrite + 1;
// The index of a main page's write: 0 its erase, 1..8 its chunks, 9 the
// write-page request, 10 the checksum request. MainPageWrite(p + 1, 0) is
// the count of writes up to the end of page p.
constexpr int MainPageWrite(int page, int within = 0) {
    return 1 + page * kWritesPerMainPage + within;
}

// Answers as the unit makes them in a full update, each read by the read of
// the same index: the version, three per main page (erase, write page,
// checksum), one per trailer erase, the final version.
constexpr int kFirstInfoAnswer = 0;
constexpr int EraseAnswer(int page) {
    return 1 + page * 3;
}
constexpr int WritePageAnswer(int page) {
    return 2 + page * 3;
}
constexpr int ChecksumAnswer(int page) {
    return 3 + page * 3;
}
constexpr int TrailerEraseAnswer(int t) {
    return 1 + 83 * 3 + t;
}
constexpr int kFinalInfoAnswer = TrailerEraseAnswer(8);
constexpr int kTotalReads = kFinalInfoAnswer + 1;
static_assert(kTotalReads == 259, "259 answers in a full update");

// Records every visible effect of the procedure, in order, and the state
// the window would show.
class RecordingView final : public UpdateView {
public:
    struct Message {
        std::string text;
        std::string caption;
        int waitDepth;  // wait cursors still shown while the box is up
        bool versionTextSet;
    };

    bool leftShift = false;
    bool rightShift = false;
    // Called with the new position after every step of the progress bar.
    std::function<void(int)> stepHook;
    // Called whenever the procedure tells the view the unit is busy.
    std::function<void()> waitHook;

    std::vector<std::string> events;
    std::vector<Message> messages;
    int waitDepth = 0;
    std::optional<int> position;  // unset until the procedure first sets it
    int low = 0, high = 0, step = 0;
    std::optional<std::string> versionText;

    void BeginWaitCursor() override {
        ++waitDepth;
        events.push_back("wait on");
    }
    void EndWaitCursor() override {
        --waitDepth;
        events.push_back("wait off");
    }
    void SetProgressRange(int lo, int hi) override {
        low = lo;
        high = hi;
        events.push_back("range " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    void SetProgressStep(int s) override {
        step = s;
        events.push_back("step " + std::to_string(s));
    }
    void SetProgressPos(int pos) override {
        position = pos;
        events.push_back("pos " + std::to_string(pos));
    }
    void StepProgress() override {
        position = std::min(position.value_or(0) + step, high);
        events.push_back("stepit");
        if (stepHook) stepHook(*position);
    }
    void SetDeviceVersionText(const std::string& text) override {
        versionText = text;
        events.push_back("version " + text);
    }
    void ShowMessage(const std::string& text, const std::string& caption) override {
        messages.push_back({text, caption, waitDepth, versionText.has_value()});
        events.push_back("message " + caption);
    }
    bool IsShiftDown(ShiftKey key) override {
        events.push_back(key == ShiftKey::kLeft ? "shift left?" : "shift right?");
        return key == ShiftKey::kLeft ? leftShift : rightShift;
    }
    void WaitingForUnit() override {
        if (waitHook) waitHook();
    }
};

// One simulated unit behind the HID seam, a link with a short answer
// timeout (or the one given), and the recording view. Pauses are recorded,
// never slept.
struct Rig {
    enum class Bus { kSimulated, kLooksReal };

    std::shared_ptr<SimulatedUnit> unit;
    std::shared_ptr<SimBus> bus;
    DeviceLink link;
    RecordingView view;
    struct PauseTaken {
        std::chrono::milliseconds length;
        std::size_t writesBefore;
    };
    std::vector<PauseTaken> pauses;
    std::optional<UpdateResult> result;
    std::uint32_t checksumTotal = 0xDEADBEEF;  // the update's, once it ran
    // The version the link last read before the update, where a case wants
    // another one than the identification found.
    std::optional<std::uint32_t> versionReadBefore;
    // Off only for a test that judges the unit's violations itself.
    bool judgeProtocol = true;

    explicit Rig(std::uint16_t version = 0x0110, Bus kind = Bus::kSimulated,
                 std::chrono::milliseconds answerTimeout = 50ms)
        : unit(std::make_shared<SimulatedUnit>(0x002C, version)),
          bus(SimBus::WithUnit(unit)),
          link(kind == Bus::kSimulated ? std::shared_ptr<HidBus>(bus)
                                       : std::make_shared<LooksRealBus>(bus),
               answerTimeout) {}

    // `beforeRun` runs with the lock held, just before the update.
    void Run(const FaultPlan& plan = {},
             const std::function<void(qv::StopSource&)>& beforeRun = {}) {
        qv::StopSource stop;
        auto lock = link.Acquire(stop.get_token());
        ASSERT_EQ(link.FindDevice(), 1);
        // The unit was identified before the update, as the window and the
        // command line do.
        ASSERT_EQ(link.IdentifyDevice(), 1);
        if (versionReadBefore) link.SetDeviceVersion(*versionReadBefore);
        unit->ClearTrace();
        unit->SetFaultPlan(plan);
        if (beforeRun) beforeRun(stop);
        UpdateProcedure update(link, view, [this](std::chrono::milliseconds d) {
            pauses.push_back({d, unit->WriteCount()});
            view.events.push_back("pause");
        });
        result = update.RunUpdate(FirmwareImage.data());
        checksumTotal = update.ChecksumTotal();
        if (judgeProtocol) {
            EXPECT_TRUE(KeptTheProtocol(*unit));
        }
    }

    std::vector<HidReport> Writes() const {
        std::vector<HidReport> out;
        for (const TraceEntry& e : unit->Trace()) {
            if (e.kind == TraceEntry::Kind::kWrite) out.push_back(e.report);
        }
        return out;
    }

    // The one message of a run that stopped or ended, checked for the rules
    // every message obeys.
    const RecordingView::Message& OnlyMessage() const {
        EXPECT_EQ(view.messages.size(), 1u);
        static const RecordingView::Message none{"<no message>", "", 0, false};
        if (view.messages.empty()) return none;
        EXPECT_EQ(view.messages.back().waitDepth, 0) << "wait cursor still up over the message";
        return view.messages.back();
    }
};

inline std::uint32_t TableSum(std::size_t pages) {
    return std::accumulate(PageChecksumTable.begin(), PageChecksumTable.begin() + pages, 0u);
}

// A report written to the unit, as the kind of request it is: I read-info,
// E erase, C chunk, W write-page, S read-checksum; reads are r.
inline char KindOf(const HidReport& r) {
    const std::uint8_t p0 = r[1], code = r[2], p2 = r[3], p3 = r[4];
    if (p0 == 0xA5 && p2 == 0x5A && code + p3 == 0xFF) {
        switch (code) {
            case 0xE1:
                return 'I';
            case 0xE3:
                return 'E';
            case 0xE4:
                return 'W';
            case 0xE5:
                return 'S';
        }
    }
    return 'C';
}

inline std::string ExpectedExchange() {
    std::string s = "Ir";
    for (int p = 0; p < 83; ++p) s += "ErCCCCCCCCWrSr";
    for (int t = 0; t < 8; ++t) s += "ErCCCCCCCC";
    return s + "Ir";
}

inline std::uint32_t Le32(const HidReport& r, std::size_t payloadAt) {
    const std::size_t i = payloadAt + 1;
    return r[i] | r[i + 1] << 8 | r[i + 2] << 16 | std::uint32_t{r[i + 3]} << 24;
}

}  // namespace qv::test
