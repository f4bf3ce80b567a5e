// A whole update on the real hidapi transport: every report the link
// produces must reach the unit byte for byte, every answer must come back,
// and a unit that leaves the bus mid-update must end it with the message of
// the step, without a wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "device/hidapi_bus.h"
#include "device/stop.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/update_sequence.h"
#include "tests/update/update_rig.h"
#include "update/firmware_release.h"
#include "update/update_procedure.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using sim::FaultPlan;
using sim::SimulatedUnit;
using sim::TraceEntry;

using test::kFinalInfoWrite;
using test::kFirstTrailerWrite;
using test::RecordingView;
constexpr int kMainPageWrites = test::kWritesPerMainPage;

// The real bus, with a note of how each read of the unit ended.
class ReadNotingBus final : public HidBus {
public:
    using HidBus::Open;
    std::vector<HidInterfaceInfo> Enumerate() override { return m_real.Enumerate(); }
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override {
        std::unique_ptr<HidPort> port = m_real.Open(path, why);
        if (!port) return nullptr;
        return std::make_unique<Port>(std::move(port), *this);
    }
    std::vector<ReadResult> Results() {
        std::lock_guard lock(m_mutex);
        return m_results;
    }

private:
    class Port final : public HidPort {
    public:
        Port(std::unique_ptr<HidPort> real, ReadNotingBus& bus)
            : m_real(std::move(real)), m_bus(bus) {}
        bool Write(const HidReport& report) override { return m_real->Write(report); }
        ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                        qv::StopToken stop) override {
            const ReadResult r = m_real->Read(report, deadline, stop);
            std::lock_guard lock(m_bus.m_mutex);
            m_bus.m_results.push_back(r);
            return r;
        }
        std::size_t DiscardInput() override { return m_real->DiscardInput(); }

    private:
        std::unique_ptr<HidPort> m_real;
        ReadNotingBus& m_bus;
    };

    HidapiBus m_real;
    std::mutex m_mutex;
    std::vector<ReadResult> m_results;
};

class UpdateEndToEnd : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        unit->SetVersionAfterUpdate(0x0115);
        AddDecoys();
        AddUnit(2, unit);
    }

    // Finds the unit on the real bus and runs the update on it, with the
    // fault plan set just before.
    void Run(const FaultPlan& plan = {}, std::shared_ptr<HidBus> bus = nullptr,
             std::chrono::milliseconds answerTimeout = kLongAnswerTimeout) {
        DeviceLink link(bus ? std::move(bus) : std::make_shared<HidapiBus>(), answerTimeout);
        auto lock = link.Acquire();
        ASSERT_EQ(link.FindDevice(), 1);
        ASSERT_EQ(link.IdentifyDevice(), 1);
        unit->ClearTrace();
        unit->SetFaultPlan(plan);
        UpdateProcedure update(link, view, [](std::chrono::milliseconds) {});
        update.RunUpdate(FirmwareImage.data());
    }

    std::shared_ptr<SimulatedUnit> unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
    RecordingView view;
};

TEST_F(UpdateEndToEnd, PutsTheReleaseOnTheUnitThroughHidraw) {
    Run();

    // Every report the link produced reached the unit byte for byte.
    ASSERT_TRUE(ReceivedExactly(*unit, UpdateWrites()));
    std::string shape;
    for (const TraceEntry& e : unit->Trace()) {
        shape += e.kind == TraceEntry::Kind::kWrite ? 'w' : 'r';
    }
    // Every request that has an answer got it before the next request went.
    std::string expectedShape = "wr";
    for (std::size_t p = 0; p < kMainPageCount; ++p) expectedShape += "wrwwwwwwwwwrwr";
    for (std::size_t t = 0; t < kTrailerPageCount; ++t) expectedShape += "wrwwwwwwww";
    expectedShape += "wr";
    EXPECT_EQ(shape, expectedShape);

    for (std::size_t p = 0; p < kMainPageCount; ++p) {
        const auto page = unit->FlashPage(p);
        EXPECT_TRUE(std::equal(page.begin(), page.end(), FirmwareImage.begin() + p * kPageSize))
            << "page " << p;
        EXPECT_TRUE(unit->PageCommitted(p)) << "page " << p;
    }
    for (std::size_t t = 0; t < kTrailerPageCount; ++t) {
        const auto page = unit->FlashPage(kTrailerBasePage + t);
        EXPECT_TRUE(std::equal(page.begin(), page.end(), FirmwareImage.begin() + t * kPageSize))
            << "trailer page " << t;
    }

    char text[96];
    std::snprintf(text, sizeof text, "Update and Verify OK!\nCheckSum:0x%08X\nRelease:0x0115",
                  std::accumulate(PageChecksumTable.begin(), PageChecksumTable.end(), 0u));
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].text, text);
    EXPECT_EQ(view.messages[0].caption, "OK");
    EXPECT_EQ(view.versionText, "V1.15");
    EXPECT_EQ(rig->OpenCount(2), kOpensPerPort);
}

TEST_F(UpdateEndToEnd, AUnitLeavingAtAStepEndsTheUpdateWithThatStepsMessage) {
    struct Case {
        int write;
        const char* message;
    };
    const int page5 = 1 + 5 * kMainPageWrites;
    const Case cases[] = {
        {0, "Device version Read Error!"},
        {page5, "Device Rom Erase error!"},
        {page5 + 3, "Device Rom Update error!"},
        {page5 + 9, "Device Rom Write error!"},
        {page5 + 10, "Device Checksum Read error!"},
        {kFirstTrailerWrite + 4, "Device Rom Update error!"},
        {kFinalInfoWrite, "Firmware version error!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SCOPED_TRACE(c.write);
        view.messages.clear();
        ASSERT_TRUE(rig->Plug(2));
        Run({.vanishAtWrite = c.write});
        ASSERT_EQ(view.messages.size(), 1u);
        EXPECT_EQ(view.messages[0].text, c.message);
        EXPECT_EQ(view.messages[0].caption, "Error");
        // Nothing went out after the write that found the unit gone.
        int writes = 0;
        for (const TraceEntry& e : unit->Trace()) writes += e.kind == TraceEntry::Kind::kWrite;
        EXPECT_EQ(writes, c.write);
        // It has left the bus: the next walk does not find it.
        DeviceLink link(std::make_shared<HidapiBus>());
        auto lock = link.Acquire();
        EXPECT_EQ(link.FindDevice(), 0);
    }
}

TEST_F(UpdateEndToEnd, AnAnswerThatCameAfterItsReadGaveUpIsDroppedBeforeTheNextRequest) {
    // The update's first version answer comes after the link gave up on it,
    // and lands in hidraw's queue while the erase of page 0 waits; the erase's
    // own answer is then dropped before the write-page request goes out.
    Run({.lateAnswerAt = 0, .lateAnswerDelay = 450ms}, nullptr, 300ms);
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].text, "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115");
    for (std::size_t p = 0; p < kMainPageCount; ++p) EXPECT_TRUE(unit->PageCommitted(p)) << p;
}

TEST_F(UpdateEndToEnd, AShortChecksumAnswerStopsTheUpdate) {
    // Its first bytes hold the page's right checksum: a link that took the
    // short read as an answer would let the page pass unverified.
    const int page = 30;
    Run({.shortAnswerAt = 3 + page * 3});  // answers: version, then 3 per main page
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].text, "Device Checksum Read error!");
    EXPECT_EQ(view.messages[0].caption, "Error");
    EXPECT_EQ(view.position, page);
    int writes = 0;
    for (const TraceEntry& e : unit->Trace()) writes += e.kind == TraceEntry::Kind::kWrite;
    EXPECT_EQ(writes, 1 + (page + 1) * kMainPageWrites);
}

TEST_F(UpdateEndToEnd, AnUnplugDuringAWaitForAnAnswerEndsTheWaitAtOnce) {
    // The unit keeps back its answer to the erase of page 3 and is pulled
    // while the link waits for it: the hang-up ends the wait, and
    // the next request names the step.
    const std::size_t eraseOfPage3 = 1 + 3 * kMainPageWrites;
    qv::StopThread puller([this, eraseOfPage3](qv::StopToken stop) {
        while (!stop.stop_requested() && unit->WriteCount() <= eraseOfPage3) {
            std::this_thread::sleep_for(1ms);
        }
        if (!stop.stop_requested()) rig->Unplug(2);
    });
    auto bus = std::make_shared<ReadNotingBus>();
    Run({.silentAnswerAt = 1 + 3 * 3}, bus);  // answers: version, then 3 per main page
    puller.request_stop();
    puller.join();
    // The wait for the kept-back answer failed; it did not run out. (The
    // first read is the identification's.)
    const std::vector<ReadResult> results = bus->Results();
    ASSERT_EQ(results.size(), 1u + 1 + 3 * 3 + 1);
    EXPECT_EQ(results.back(), ReadResult::kFailed);
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].text, "Device Rom Update error!");
    EXPECT_EQ(view.messages[0].caption, "Error");
}

}  // namespace
}  // namespace qv::e2e
