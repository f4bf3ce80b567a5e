#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/posted_monitor_view.h"

namespace {

// Records each call with the thread it ran on.
class RecordingView final : public qv::MonitorView {
public:
    void SetDeviceText(const std::string& text) override { Note("device:" + text); }
    void SetDeviceVersionText(const std::string& text) override { Note("version:" + text); }
    void EnableUpdate(bool enabled) override { Note(enabled ? "enable" : "disable"); }
    void SetProgressPos(int pos) override { Note("pos:" + std::to_string(pos)); }

    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;

private:
    void Note(std::string call) {
        calls.push_back(std::move(call));
        threads.push_back(std::this_thread::get_id());
    }
};

void MonitorPass(qv::MonitorView& view) {
    view.SetDeviceText("Quorvel Update");
    view.SetDeviceVersionText("V1.10");
    view.EnableUpdate(true);
    view.SetDeviceText("");
    view.SetProgressPos(0);
    view.EnableUpdate(false);
}

const std::vector<std::string> kPassCalls = {"device:Quorvel Update", "version:V1.10", "enable",
                                             "device:", "pos:0", "disable"};

TEST(PostedMonitorView, CallsRunOnTheUiThreadInTheOrderMadeAfterOneWake) {
    RecordingView target;
    std::atomic<int> wakes{0};
    auto view = std::make_shared<qv::PostedMonitorView>(&target, [&wakes] { ++wakes; });

    std::thread monitor([&] { MonitorPass(*view); });
    monitor.join();  // returns although the UI thread has not run a single call
    EXPECT_TRUE(target.calls.empty()) << "a call ran on the monitor's thread";
    EXPECT_EQ(wakes.load(), 1) << "one wake-up carries a whole batch";

    view->RunPending();
    EXPECT_EQ(target.calls, kPassCalls);
    for (std::thread::id id : target.threads) EXPECT_EQ(id, std::this_thread::get_id());

    // Once carried out, the next call wakes the UI thread again.
    view->EnableUpdate(true);
    EXPECT_EQ(wakes.load(), 2);
}

TEST(PostedMonitorView, NothingReachesTheTargetOnceDetached) {
    RecordingView target;
    std::atomic<int> wakes{0};
    auto view = std::make_shared<qv::PostedMonitorView>(&target, [&wakes] { ++wakes; });

    std::thread before([&] { MonitorPass(*view); });
    before.join();
    view->Detach();  // the calls above are still queued
    std::thread after([&] { MonitorPass(*view); });
    after.join();
    view->RunPending();
    EXPECT_TRUE(target.calls.empty());
    EXPECT_EQ(wakes.load(), 1) << "a detached view woke the UI thread";
}

// A monitor's calls may race the window's end: each either runs before the
// detach or not at all, and none wakes the window after it.
TEST(PostedMonitorView, AMonitorRacingTheDetachNeverWakesAGoneWindow) {
    for (int round = 0; round < 50; ++round) {
        RecordingView target;
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::atomic<bool> wokeGone{false};
        auto view = std::make_shared<qv::PostedMonitorView>(&target, [alive, &wokeGone] {
            if (!alive->load()) wokeGone = true;
        });
        std::thread monitor([view] {
            for (int i = 0; i < 20; ++i) MonitorPass(*view);
        });
        view->RunPending();
        view->Detach();
        alive->store(false);
        monitor.join();
        view->RunPending();
        EXPECT_FALSE(wokeGone.load());
        // Whatever ran before the detach ran in the order made.
        for (std::size_t i = 0; i < target.calls.size(); ++i) {
            ASSERT_EQ(target.calls[i], kPassCalls[i % kPassCalls.size()]) << "call " << i;
        }
    }
}

// A call that runs a message loop of its own (a control that repaints, a
// box) may carry the rest of the queue out from inside; no call runs twice.
TEST(PostedMonitorView, ACallThatRunsTheQueueAgainRunsNothingTwice) {
    class ReentrantView final : public qv::MonitorView {
    public:
        void SetDeviceText(const std::string& text) override {
            calls.push_back(text);
            if (view != nullptr && calls.size() == 1) view->RunPending();
        }
        void SetDeviceVersionText(const std::string&) override {}
        void EnableUpdate(bool) override {}
        void SetProgressPos(int) override {}
        qv::PostedMonitorView* view = nullptr;
        std::vector<std::string> calls;
    } target;
    qv::PostedMonitorView view(&target, [] {});
    target.view = &view;
    view.SetDeviceText("a");
    view.SetDeviceText("b");
    view.SetDeviceText("c");
    view.RunPending();
    EXPECT_EQ(target.calls, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
