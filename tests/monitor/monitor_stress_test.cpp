// Real threads in real time (meant for ThreadSanitizer): the unit comes and
// goes while another thread runs discoveries and full updates the way the
// Update handler does, busy flag and all. The monitor runs on a clock twenty
// times faster than the real one so that a few seconds hold many passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "tests/monitor/monitor_fixture.h"
#include "update/firmware_release.h"
#include "update/update_procedure.h"

namespace qv::test {
namespace {

constexpr int kTimeScale = 20;
constexpr auto kStressDuration = 4s;
// A loaded machine gets more time to go through enough plug cycles, and
// through updates that end each way: the run goes on until it has them.
constexpr int kMinPlugCycles = 12;
constexpr auto kStressLimit = 60s;

class FastClock final : public MonitorClock {
public:
    bool WaitFor(std::chrono::milliseconds duration, qv::StopToken stop) override {
        return m_real->WaitFor(duration / kTimeScale, stop);
    }

private:
    std::shared_ptr<MonitorClock> m_real = MakeRealClock();
};

// The update's window: counts how updates ended, and keeps its final
// message box open a moment, busy flag still set.
class CountingUpdateView final : public UpdateView {
public:
    void BeginWaitCursor() override {}
    void EndWaitCursor() override {}
    void SetProgressRange(int, int) override {}
    void SetProgressStep(int) override {}
    void SetProgressPos(int) override {}
    void StepProgress() override {}
    void SetDeviceVersionText(const std::string&) override {}
    bool IsShiftDown(ShiftKey) override { return false; }
    void ShowMessage(const std::string& text, const std::string& caption) override {
        if (caption == "OK") {
            ++succeeded;
        } else if (text == "Checksum error!") {
            ++mismatched;
        } else if (text == kDeviceChangedText) {
            ++changed;  // replugged since the monitor identified it
        } else {
            ++broken;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(m_rng() % 3000));
    }

    // Read by the test while the run goes on.
    std::atomic<int> succeeded{0}, mismatched{0}, broken{0}, changed{0};

private:
    std::mt19937 m_rng{7};
};

TEST(MonitorStress, PlugCyclesAndUpdatesNeverOverlapTheMonitorsDeviceWork) {
    Journal journal;
    auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    auto link = std::make_shared<DeviceLink>(SimBus::WithUnit(unit), 200ms);
    auto view = std::make_shared<RecordingMonitorView>(journal);
    DeviceMonitor monitor(link, view, std::make_shared<FastClock>());
    monitor.Start();

    std::atomic<bool> done{false};
    std::atomic<int> plugCycles{0};
    std::jthread plugger([&] {
        std::mt19937 rng(1234);
        while (!done) {
            // Long enough plugged in for a whole update now and then; every
            // other cycle pulls the unit at a given write instead.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 300));
            if (plugCycles % 2 == 0) {
                // Most writes belong to updates, so this mostly lands in one.
                FaultPlan plan;
                plan.vanishAtWrite = static_cast<int>(rng() % 900);
                unit->SetFaultPlan(plan);
                Eventually([&] { return !unit->IsPlugged(); }, 300ms);
            }
            unit->Unplug();
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 55));
            unit->SetFaultPlan({});
            unit->Plug();
            ++plugCycles;
        }
    });

    // The Update handler's protocol, with its trace positions: nothing but
    // its own reports may reach the unit from taking the link to clearing
    // the busy flag.
    struct Session {
        std::size_t begin, end;
    };
    std::vector<Session> sessions;
    int found = 0;
    CountingUpdateView updateView;
    std::thread::id handlerThread;
    std::thread handler([&] {
        handlerThread = std::this_thread::get_id();
        std::mt19937 rng(99);
        const UpdateProcedure::Pause pause = [](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(d / kTimeScale);
        };
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
            monitor.SetBusy(true);
            std::this_thread::sleep_for(100ms / kTimeScale);
            {
                auto lock = link->Acquire();
                Session s{unit->WriteCount() + unit->ReadCount(), 0};
                if (link->FindDevice() == 1) {
                    ++found;
                    UpdateProcedure(*link, updateView, pause).RunUpdate(FirmwareImage.data());
                }
                lock.Release();
                // The handler lets go of the link a moment before it clears
                // the flag; the monitor must stay off the unit until then.
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                s.end = unit->WriteCount() + unit->ReadCount();
                sessions.push_back(s);
            }
            monitor.SetBusy(false);
        }
    });

    const auto shownCount = [&] {
        const auto entries = journal.Entries();
        return static_cast<std::size_t>(
            std::count(entries.begin(), entries.end(), "device: Quorvel Update"));
    };
    const auto stressedEnough = [&] {
        return plugCycles >= kMinPlugCycles && updateView.succeeded > 0 && updateView.broken > 0 &&
               shownCount() > 5u;
    };
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kStressDuration);
    while (!stressedEnough() && std::chrono::steady_clock::now() - start < kStressLimit) {
        std::this_thread::sleep_for(50ms);
    }
    done = true;
    handler.join();
    plugger.join();

    // The run may have ended in any state: a last discovery of the handler
    // that found nothing leaves no unit open and the fields as they were.
    // Pulled until the link lets go of it, then back again, the unit is
    // found and shown with the version the completed updates left on it;
    // pulled once more, the fields are cleared.
    // The fields may still show the unit from before the handler's last
    // discovery, so only a showing after the plug tells that the monitor
    // holds it again (and will see it pulled).
    unit->Unplug();
    EXPECT_TRUE(Eventually([&] { return !link->HasDevice(); }));
    const std::size_t entriesBeforePlug = journal.Entries().size();
    unit->Plug();
    EXPECT_TRUE(Eventually([&] {
        const auto entries = journal.Entries();
        const auto s = view->Current();
        return std::find(entries.begin() + static_cast<long>(entriesBeforePlug), entries.end(),
                         "device: Quorvel Update") != entries.end() &&
               s.device == "Quorvel Update" && s.version == "V1.15" && s.updateEnabled;
    }));
    unit->Unplug();
    EXPECT_TRUE(Eventually([&] {
        const auto s = view->Current();
        return s.device.empty() && s.version.empty() && !s.updateEnabled && s.progress == 0;
    }));
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());

    EXPECT_FALSE(unit->SawInterleave());
    EXPECT_EQ(updateView.mismatched.load(), 0);
    const auto trace = unit->Trace();
    for (const Session& s : sessions) {
        for (std::size_t i = s.begin; i < s.end && i < trace.size(); ++i) {
            ASSERT_EQ(trace[i].thread, handlerThread) << "report " << i << " of a session";
        }
    }

    // The run did what it is meant to stress.
    const std::size_t shown = shownCount();
    EXPECT_GE(plugCycles.load(), kMinPlugCycles);
    EXPECT_GT(updateView.succeeded.load(), 0);
    EXPECT_GT(updateView.broken.load(), 0);  // some updates lost the unit midway
    EXPECT_GT(shown, 5u);
    RecordProperty("plug_cycles", plugCycles.load());
    RecordProperty("updates_found_unit", found);
    RecordProperty("updates_succeeded", updateView.succeeded.load());
    RecordProperty("updates_broken", updateView.broken.load());
    RecordProperty("updates_refused_changed", updateView.changed.load());
    RecordProperty("monitor_showed_unit", static_cast<int>(shown));
}

}  // namespace
}  // namespace qv::test
