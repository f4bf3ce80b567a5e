/*
 * Checks that QueuedMonitorView, built on a QObject context and a target view, holds calls made
 * from another thread until the context's thread processes events. It must deliver them there in
 * the order they were made, and drop every call once detached, including calls already queued.
 * RecordingView stands in as the target and logs each call with its thread. MonitorPass makes a
 * fixed run of six calls from a spawned thread. QCoreApplication::processEvents on the test thread
 * then lets anything queued reach the target.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/queued_monitor_view.h"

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
    // Appends to both vectors together, so they stay the same length and entry i of each describes
    // the same call.
    void Note(std::string call) {
        calls.push_back(std::move(call));
        threads.push_back(std::this_thread::get_id());
    }
};

// The run includes an empty device text and a zero position, so the expected list checks that
// these arrive as "device:" and "pos:0".
void MonitorPass(qv::MonitorView& view) {
    view.SetDeviceText("Quorvel Update");
    view.SetDeviceVersionText("V1.10");
    view.EnableUpdate(true);
    view.SetDeviceText("");
    view.SetProgressPos(0);
    view.EnableUpdate(false);
}

TEST(QueuedMonitorView, CallsRunOnTheContextThreadInTheOrderMade) {
    QObject context;
    RecordingView target;
    auto view = std::make_shared<qv::QueuedMonitorView>(&context, &target);

    std::thread monitor([&] { MonitorPass(*view); });
    // Joining before processEvents means any call that ran directly on the monitor's thread would
    // already be in target.calls.
    monitor.join();  // returns although the UI thread has not run a single event
    EXPECT_TRUE(target.calls.empty()) << "a call ran on the monitor's thread";

    QCoreApplication::processEvents();
    const std::vector<std::string> expected = {
        "device:Quorvel Update", "version:V1.10", "enable", "device:", "pos:0", "disable"};
    EXPECT_EQ(target.calls, expected);
    // Every recorded call must have run on this thread, the one that ran processEvents.
    for (std::thread::id id : target.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(QueuedMonitorView, NothingReachesTheTargetOnceDetached) {
    QObject context;
    RecordingView target;
    auto view = std::make_shared<qv::QueuedMonitorView>(&context, &target);

    std::thread before([&] { MonitorPass(*view); });
    before.join();
    // The expectation below requires Detach to drop the calls already queued, not only the later
    // ones.
    view->Detach();  // the calls above are still queued
    std::thread after([&] { MonitorPass(*view); });
    after.join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(target.calls.empty());
}

TEST(QueuedMonitorView, AMonitorOutlivingTheWindowPostsNothing) {
    RecordingView target;
    std::shared_ptr<qv::QueuedMonitorView> view;
    {
        QObject context;
        view = std::make_shared<qv::QueuedMonitorView>(&context, &target);
        view->EnableUpdate(true);  // queued for a context about to go
        // The context is destroyed at the end of this block with one call still queued for it.
        view->Detach();
    }
    // The monitor still holds the view and makes its last calls.
    std::thread late([&] { MonitorPass(*view); });
    late.join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(target.calls.empty());
}

}  // namespace
