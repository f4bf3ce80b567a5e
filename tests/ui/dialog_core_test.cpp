// The dialog core with a plain face: the controls are values, the UI thread
// is the test's, and the monitor runs on a clock the test steps. The same
// decisions drive the Qt window and the Win32 dialog.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_link.h"
#include "sim/sim_bus.h"
#include "sim/simulated_unit.h"
#include "tests/monitor/monitor_support.h"
#include "tests/support/write_hook_port.h"
#include "ui/dialog_core.h"
#include "update/firmware_release.h"

namespace qv::test {
namespace {

class PlainFace final : public DialogCore {
public:
    using DialogCore::DialogCore;

    void Init() { OnInitDialog(); }
    void ClickUpdate() { OnBnClickedUpdate(); }
    void End() { OnDialogEnding(); }
    // What the UI thread's message loop does once woken.
    void PumpMonitorCalls() { RunMonitorCalls(); }
    void Painted() { ProgressPainted(); }

    bool IsShiftDown(ShiftKey) override { return shift; }

    std::map<DialogControl, std::string> text;
    bool updateEnabled = true;  // as no template would leave it
    ProgressBarState bar{0, 0, -1};
    std::vector<int> paints;  // the bar's position at each paint
    std::vector<std::string> boxes;
    std::function<void()> duringBox;
    std::function<void()> onBarChange;
    int waitCursors = 0;
    bool shift = false;
    std::vector<bool> sessionHolds;

protected:
    void SetControlText(DialogControl control, const std::string& t) override { text[control] = t; }
    void EnableControl(DialogControl control, bool enabled) override {
        if (control == DialogControl::kUpdateButton) updateEnabled = enabled;
    }
    void SetProgressBar(int low, int high, int pos) override {
        bar = {low, high, pos};
        if (onBarChange) onBarChange();
    }
    ProgressBarState ProgressBar() const override { return bar; }
    void PaintProgressBar() override {
        paints.push_back(bar.pos);
        ProgressPainted();
    }
    int ProgressChunkPx() const override { return 1; }
    int ProgressWidthPx() const override { return 100; }
    void ShowWaitCursor() override { ++waitCursors; }
    void RestoreCursor() override { --waitCursors; }
    void ShowMessageBox(const std::string& t, const std::string& caption) override {
        boxes.push_back(caption + ": " + t);
        boxBar = bar.pos;
        boxPainted = paints.empty() ? -1 : paints.back();
        boxDeviceWork = DeviceWorkRunning();
        if (duringBox) duringBox();
    }
    void HoldSession(bool hold) override { sessionHolds.push_back(hold); }

public:
    std::atomic<int> wakesPosted{0};
    int boxBar = -1;
    int boxPainted = -1;
    bool boxDeviceWork = true;
    // Last: stops the monitor before the rest of the face goes.
    MonitorHold monitorHold{*this, [this] { ++wakesPosted; }};

    std::string Text(DialogControl control) const {
        const auto found = text.find(control);
        return found == text.end() ? "(never set)" : found->second;
    }
};

// The simulated bus, with another program that tries to open the unit each
// time the window walks the bus (whatever gap a walk leaves, it takes), and
// keep-alive writes the test can hold, as a system that never completes a
// write holds them.
class ContendedBus final : public HidBus {
public:
    explicit ContendedBus(std::shared_ptr<sim::SimBus> bus) : m_bus(std::move(bus)) {}

    std::vector<HidInterfaceInfo> Enumerate() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_contending && !m_other) m_other = m_bus->Open(kUnitPath);
            if (m_other) ++m_taken;
        }
        return m_bus->Enumerate();
    }
    using HidBus::Open;
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override {
        std::unique_ptr<HidPort> port = m_bus->Open(path, why);
        if (!port) return nullptr;
        return std::make_unique<WriteHookPort>(std::move(port), [this](const HidReport& report) {
            if (CommandCodeOf(report) == CMD_KEEP_ALIVE) HoldIfAsked();
        });
    }
    bool IsSimulated() const override { return true; }

    static constexpr const char* kUnitPath = "/dev/hidraw2";
    void Contend(bool contend) {
        std::lock_guard lock(m_mutex);
        m_contending = contend;
    }
    void LetGo() {
        std::lock_guard lock(m_mutex);
        m_other.reset();
    }
    // The walks during which the other program held the unit.
    int Taken() const {
        std::lock_guard lock(m_mutex);
        return m_taken;
    }

    // Keep-alives from now on stay in their write until ReleaseProbes().
    void HoldProbes() {
        std::lock_guard lock(m_mutex);
        m_holdProbes = true;
    }
    bool AwaitHeldProbe() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, StepClock::kPatience, [this] { return m_probeHeld; });
    }
    void ReleaseProbes() {
        std::lock_guard lock(m_mutex);
        m_holdProbes = false;
        m_changed.notify_all();
    }

private:
    void HoldIfAsked() {
        std::unique_lock lock(m_mutex);
        if (!m_holdProbes) return;
        m_probeHeld = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_holdProbes; });
        m_probeHeld = false;
    }

    const std::shared_ptr<sim::SimBus> m_bus;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_contending = false;
    std::unique_ptr<HidPort> m_other;
    int m_taken = 0;
    bool m_holdProbes = false;
    bool m_probeHeld = false;
};

class DialogCoreTest : public ::testing::Test {
protected:
    // The window on a unit running `version`, shown: the monitor is in its
    // first wait.
    void Open(std::uint16_t version = 0x0110) {
        unit = std::make_shared<sim::SimulatedUnit>(0x002C, version);
        unit->SetVersionAfterUpdate(0x0115);
        bus = std::make_shared<ContendedBus>(sim::SimBus::WithUnit(unit));
        link = std::make_shared<DeviceLink>(bus);
        clock = std::make_shared<StepClock>(journal);
        face = std::make_unique<PlainFace>(link, clock, nullptr);
        face->Init();
        clock->AwaitWait();
    }
    void TearDown() override {
        if (!face) return;
        face->End();
        face.reset();
    }
    // One monitor pass, and its calls carried out on this (the UI) thread
    // once it has been woken.
    void Pass() {
        const int woken = face->wakesPosted.load();
        clock->Pass();
        EXPECT_GT(face->wakesPosted.load(), woken) << "the monitor's calls woke nobody";
        face->PumpMonitorCalls();
    }

    Journal journal;
    std::shared_ptr<sim::SimulatedUnit> unit;
    std::shared_ptr<ContendedBus> bus;
    std::shared_ptr<DeviceLink> link;
    std::shared_ptr<StepClock> clock;
    std::unique_ptr<PlainFace> face;
};

TEST_F(DialogCoreTest, StartsEmptyAndShowsTheUnitTheMonitorIdentifies) {
    Open();
    EXPECT_EQ(face->Text(DialogControl::kFileVersionEdit), "V1.15");
    EXPECT_EQ(face->Text(DialogControl::kDeviceEdit), "");
    EXPECT_EQ(face->Text(DialogControl::kDeviceVersionEdit), "");
    EXPECT_FALSE(face->updateEnabled);
    EXPECT_EQ(face->bar.low, 0);
    EXPECT_EQ(face->bar.high, 100);
    EXPECT_EQ(face->bar.pos, 0);
    EXPECT_TRUE(face->MonitorRunning());

    Pass();
    EXPECT_EQ(face->Text(DialogControl::kDeviceEdit), "Quorvel Update");
    EXPECT_EQ(face->Text(DialogControl::kDeviceVersionEdit), "V1.10");
    EXPECT_TRUE(face->updateEnabled);

    face->End();
    EXPECT_FALSE(face->MonitorRunning());
    EXPECT_EQ(unit->OpenCount(), 1u);
}

TEST_F(DialogCoreTest, AnUpdateEndsInItsOkBoxWithTheBarPaintedFullAndTheSessionFree) {
    Open();
    Pass();
    ASSERT_TRUE(face->updateEnabled);
    // A second press from inside the box (a queued key, a message another
    // program sends) is ignored.
    int boxesBefore = 0;
    face->duringBox = [&] {
        boxesBefore = static_cast<int>(face->boxes.size());
        face->ClickUpdate();
    };
    face->ClickUpdate();
    ASSERT_EQ(face->boxes.size(), 1u);
    EXPECT_EQ(boxesBefore, 1);
    EXPECT_EQ(face->boxes[0], "OK: Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115");
    EXPECT_EQ(face->boxBar, 92);
    EXPECT_EQ(face->boxPainted, 92) << "the box came over a bar not painted to its end";
    EXPECT_FALSE(face->boxDeviceWork) << "the session stayed held while the box was read";
    EXPECT_EQ(face->sessionHolds, (std::vector<bool>{true, false}));
    EXPECT_EQ(face->waitCursors, 0);
    EXPECT_EQ(face->Text(DialogControl::kDeviceVersionEdit), "V1.15");
    EXPECT_FALSE(face->DeviceWorkRunning());
}

// The rules a dialog manager would apply, decided once for both faces: the
// first focus, Enter and Esc, a logoff; and one wait cursor for nested waits.
TEST_F(DialogCoreTest, FocusKeysSessionAndWaitCursorAreTheCoresRules) {
    using Key = DialogCore::DialogKey;
    using Action = DialogCore::KeyAction;
    Open();
    EXPECT_FALSE(face->updateEnabled);
    EXPECT_EQ(face->FirstFocus(), DialogControl::kDeviceVersionEdit);
    EXPECT_EQ(face->OnDialogKey(Key::kEnter, DialogControl::kUpdateButton), Action::kNone);
    Pass();
    ASSERT_TRUE(face->updateEnabled);
    EXPECT_EQ(face->FirstFocus(), DialogControl::kUpdateButton);
    struct Case {
        Key key;
        std::optional<DialogControl> focus;
        Action expected;
    };
    for (const Case& c : {Case{Key::kEnter, DialogControl::kUpdateButton, Action::kPressUpdate},
                          Case{Key::kEnter, DialogControl::kDeviceVersionEdit, Action::kEndOk},
                          Case{Key::kEnter, std::nullopt, Action::kEndOk},
                          Case{Key::kEscape, DialogControl::kUpdateButton, Action::kEndCancel},
                          Case{Key::kEscape, DialogControl::kDeviceEdit, Action::kEndCancel}}) {
        EXPECT_EQ(face->OnDialogKey(c.key, c.focus), c.expected)
            << static_cast<int>(c.key) << " on " << (c.focus ? static_cast<int>(*c.focus) : 0);
    }

    EXPECT_TRUE(face->SessionMayEnd());
    bool mayEndDuringBox = true;
    face->duringBox = [&] { mayEndDuringBox = face->SessionMayEnd(); };
    bool mayEndMidUpdate = true;
    face->onBarChange = [&] { mayEndMidUpdate = mayEndMidUpdate && face->SessionMayEnd(); };
    face->ClickUpdate();
    EXPECT_FALSE(mayEndMidUpdate) << "the session could end mid-update";
    EXPECT_TRUE(mayEndDuringBox) << "the session stayed held over the result box";

    face->BeginWaitCursor();
    face->BeginWaitCursor();
    EXPECT_EQ(face->waitCursors, 1) << "a nested wait showed the wait cursor again";
    face->EndWaitCursor();
    EXPECT_EQ(face->waitCursors, 1);
    face->EndWaitCursor();
    face->EndWaitCursor();
    EXPECT_EQ(face->waitCursors, 0);
}

TEST_F(DialogCoreTest, AnUpdateRefusedByTheGuardWritesNothingUnlessShiftIsHeld) {
    Open(0x0116);
    Pass();
    ASSERT_TRUE(face->updateEnabled);

    face->ClickUpdate();
    ASSERT_EQ(face->boxes.size(), 1u);
    EXPECT_EQ(face->boxes[0].rfind("Error: ", 0), 0u) << face->boxes[0];
    EXPECT_EQ(face->bar.pos, 0);

    face->shift = true;
    face->ClickUpdate();
    ASSERT_EQ(face->boxes.size(), 2u);
    EXPECT_EQ(face->boxes[1], "OK: Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115");
}

TEST_F(DialogCoreTest, PressingUpdateWithNoUnitOnTheBusDisablesItAndSaysNothing) {
    Open();
    Pass();
    ASSERT_TRUE(face->updateEnabled);
    unit->Unplug();
    face->ClickUpdate();
    EXPECT_TRUE(face->boxes.empty());
    EXPECT_FALSE(face->updateEnabled);
    EXPECT_EQ(face->Text(DialogControl::kDeviceEdit), "Quorvel Update") << "texts stay";
    EXPECT_TRUE(face->sessionHolds.empty()) << "nothing was written, nothing held";
}

// Update walks the bus for the unit again; the unit the window holds stays
// held through that walk, so another program trying meanwhile never gets it.
TEST_F(DialogCoreTest, UpdateKeepsTheUnitHeldThroughItsOwnWalk) {
    Open();
    Pass();
    ASSERT_TRUE(face->updateEnabled);
    bus->Contend(true);
    face->ClickUpdate();
    bus->Contend(false);
    EXPECT_EQ(bus->Taken(), 0) << "another program took the unit during the walk";
    ASSERT_EQ(face->boxes.size(), 1u);
    EXPECT_EQ(face->boxes[0].rfind("OK: ", 0), 0u) << face->boxes[0];
    EXPECT_EQ(unit->OpenCount(), 1u) << "the unit was let go and opened again";
}

// A unit that another program holds when Update walks the bus (here: the unit
// was pulled and plugged in again, and the other program was first to open
// it) is named as such; nothing is written, and Update waits for the monitor
// to find the unit free again.
TEST_F(DialogCoreTest, UpdateSaysSoWhenAnotherProgramHoldsTheUnit) {
    Open();
    Pass();
    ASSERT_TRUE(face->updateEnabled);
    unit->Unplug();
    unit->Plug();
    bus->Contend(true);
    const std::size_t writes = unit->WriteCount();
    face->ClickUpdate();
    ASSERT_GT(bus->Taken(), 0);
    EXPECT_EQ(face->boxes,
              (std::vector<std::string>{"Error: Device in use by another program!\n"
                                        "Nothing was written. Close the other program, then "
                                        "try again."}));
    EXPECT_EQ(unit->WriteCount(), writes);
    EXPECT_FALSE(face->updateEnabled);
    EXPECT_TRUE(face->sessionHolds.empty()) << "nothing was written, nothing held";

    bus->Contend(false);
    bus->LetGo();
    Pass();  // the probe of the pass under way finds the port gone
    Pass();
    EXPECT_TRUE(face->updateEnabled) << "the unit, free again, was not shown";
}

// A monitor stuck in a probe's write, which its stop cannot cut short, holds
// the link for as long as the write takes: the window ends without waiting
// for it.
TEST_F(DialogCoreTest, EndingDoesNotWaitForAMonitorStuckInAWrite) {
    Open();
    Pass();
    ASSERT_TRUE(face->updateEnabled);
    bus->HoldProbes();
    clock->Release();
    ASSERT_TRUE(bus->AwaitHeldProbe()) << "no probe came";
    auto ending = std::async(std::launch::async, [this] { face->End(); });
    // Far beyond the monitor's stop bound: only a wait for the write lasts.
    const bool ended = ending.wait_for(StepClock::kPatience) == std::future_status::ready;
    bus->ReleaseProbes();
    ending.wait();
    EXPECT_TRUE(ended) << "the window waited for the monitor's write";
}

// The update's steps reach the bar's control only while the unit is busy
// with an erase (its answer not read yet), or once the update is done with
// the unit: never between an answer and the request it lets go out.
TEST_F(DialogCoreTest, TheBarMovesOnlyWhileTheUpdateWaitsForTheUnit) {
    Open();
    Pass();
    ASSERT_TRUE(face->updateEnabled);
    std::vector<int> moves;
    face->onBarChange = [&] {
        const std::vector<sim::TraceEntry> trace = unit->Trace();
        ASSERT_FALSE(trace.empty());
        const sim::TraceEntry& last = trace.back();
        const bool inEraseWait = last.kind == sim::TraceEntry::Kind::kWrite &&
                                 CommandCodeOf(last.report) == CMD_ERASE_PAGE;
        std::size_t erases = 0;
        const sim::TraceEntry* lastWrite = nullptr;
        for (const sim::TraceEntry& e : trace) {
            if (e.kind != sim::TraceEntry::Kind::kWrite) continue;
            erases += CommandCodeOf(e.report) == CMD_ERASE_PAGE;
            lastWrite = &e;
        }
        // Every page erased and written, and the closing version read.
        const bool workDone = last.kind == sim::TraceEntry::Kind::kRead &&
                              erases == kMainPageCount + kTrailerPageCount &&
                              lastWrite != nullptr &&
                              CommandCodeOf(lastWrite->report) == CMD_READ_INFO;
        EXPECT_TRUE(inEraseWait || workDone)
            << "the bar moved to " << face->bar.pos << " with a request to make, after "
            << trace.size() << " trace entries";
        moves.push_back(face->bar.pos);
    };
    face->ClickUpdate();
    face->onBarChange = nullptr;
    ASSERT_EQ(face->boxes.size(), 1u);
    EXPECT_EQ(face->boxes[0].rfind("OK: ", 0), 0u) << face->boxes[0];
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back(), 92);
    EXPECT_GE(moves.size(), 90u) << "most pages' steps went unshown";
    EXPECT_EQ(face->boxPainted, 92);

    // Outside an update (the monitor resets the bar for a new unit) a
    // change reaches the control at once.
    face->SetProgressPos(0);
    EXPECT_EQ(face->bar.pos, 0);
}

// The bar is painted while the update waits for an erase, once a frame has
// passed and its fill has grown by a chunk; the ends are always painted.
TEST_F(DialogCoreTest, TheBarIsPaintedOncePerFrameAndChunk) {
    Open();
    auto now = std::chrono::steady_clock::time_point{};
    face->SetFrameClock([&now] { return now; });
    face->SetProgressRange(0, 1000);  // 10 steps to a pixel of the 100 wide bar
    face->SetProgressStep(1);
    face->paints.clear();
    face->Painted();

    struct Step {
        const char* what;
        std::chrono::milliseconds after;
        int steps;
        bool painted;
    };
    const Step steps[] = {
        {"within the frame", std::chrono::milliseconds(1), 20, false},
        {"a frame later, past a chunk", DialogCore::kProgressFrameMs, 1, true},
        {"a frame later, less than a chunk", DialogCore::kProgressFrameMs, 5, false},
        {"a frame later, the chunk filled", DialogCore::kProgressFrameMs, 6, true},
    };
    for (const Step& s : steps) {
        const std::size_t before = face->paints.size();
        now += s.after;
        for (int i = 0; i < s.steps; ++i) face->StepProgress();
        EXPECT_EQ(face->paints.size(), before) << s.what << ": painted with a request to make";
        face->WaitingForUnit();  // the next erase's wait
        EXPECT_EQ(face->paints.size() > before, s.painted) << s.what;
    }
    // The end, within the frame of the last paint, waits for it; a box
    // does not.
    face->SetProgressPos(1000);
    face->ShowMessage("Update and Verify OK!", "OK");
    EXPECT_EQ(face->boxPainted, 1000) << "the box came over a bar not painted to its end";
}

}  // namespace
}  // namespace qv::test
