// Real threads in real time (meant for ThreadSanitizer): the unit comes and
// goes while another thread runs discoveries and page updates the way the
// Update handler does, busy flag and all. The monitor runs on a clock twenty
// times faster than the real one so that a few seconds hold many passes.
#include <gtest/gtest.h>

#include <random>

#include "sim/crc16.h"
#include "tests/monitor/monitor_fixture.h"

namespace qv::test {
namespace {

constexpr int kTimeScale = 20;
constexpr auto kStressDuration = 3s;
constexpr int kPagesPerUpdate = 4;

class FastClock final : public MonitorClock {
public:
    bool WaitFor(std::chrono::milliseconds duration, std::stop_token stop) override {
        return m_real->WaitFor(duration / kTimeScale, stop);
    }

private:
    std::shared_ptr<MonitorClock> m_real = MakeRealClock();
};

enum class PageResult { kVerified, kMismatch, kBroken };

// One page as the update procedure sends it: erase, eight chunks, commit,
// then the checksum the unit computes from its flash.
PageResult ExchangePage(DeviceLink& link, std::uint32_t page, std::uint8_t seed) {
    std::uint8_t data[sim::kFlashPageSize];
    for (std::size_t i = 0; i < sizeof data; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + page * 13 + seed);
    }
    const std::uint32_t address = page * sim::kFlashPageSize;
    if (!link.SendErasePage(address, static_cast<std::uint8_t>(page))) return PageResult::kBroken;
    if (link.ReadAnswer() != ReadResult::kAnswered) return PageResult::kBroken;
    for (std::size_t c = 0; c < sim::kChunksPerPage; ++c) {
        if (!link.SendDataChunk(data + c * kPayloadSize)) return PageResult::kBroken;
    }
    if (!link.SendCommand(CMD_WRITE_PAGE)) return PageResult::kBroken;
    if (link.ReadAnswer() != ReadResult::kAnswered) return PageResult::kBroken;
    if (!link.SendReadChecksum(address)) return PageResult::kBroken;
    if (link.ReadAnswer() != ReadResult::kAnswered) return PageResult::kBroken;
    return DecodeChecksum(link.InReport()) == sim::Crc16CcittFalse(data, sizeof data)
               ? PageResult::kVerified
               : PageResult::kMismatch;
}

TEST(MonitorStress, PlugCyclesAndUpdatesNeverOverlapTheMonitorsDeviceWork) {
    Journal journal;
    auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
    unit->SetFrameTiming(true);
    auto link = std::make_shared<DeviceLink>(SimBus::WithUnit(unit), 200ms);
    auto view = std::make_shared<RecordingView>(journal);
    DeviceMonitor monitor(link, view, std::make_shared<FastClock>());
    monitor.Start();

    std::atomic<bool> done{false};
    std::atomic<int> plugCycles{0};
    std::jthread plugger([&] {
        std::mt19937 rng(1234);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 130));
            unit->Unplug();
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 55));
            unit->Plug();
            ++plugCycles;
        }
    });

    // The Update handler's protocol, with its trace positions: nothing but
    // its own reports may reach the unit between taking and leaving the link.
    struct Session {
        std::size_t begin, end;
    };
    std::vector<Session> sessions;
    int found = 0, verified = 0, mismatched = 0;
    std::thread::id handlerThread;
    std::thread handler([&] {
        handlerThread = std::this_thread::get_id();
        std::mt19937 rng(99);
        for (std::uint8_t seed = 0; !done; ++seed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
            monitor.SetBusy(true);
            std::this_thread::sleep_for(100ms / kTimeScale);
            {
                auto lock = link->Acquire();
                Session s{unit->WriteCount() + unit->ReadCount(), 0};
                if (link->FindDevice() == 1) {
                    ++found;
                    for (std::uint32_t page = 0; page < kPagesPerUpdate; ++page) {
                        const PageResult r = ExchangePage(*link, page, seed);
                        if (r == PageResult::kBroken) break;
                        ++(r == PageResult::kVerified ? verified : mismatched);
                    }
                }
                s.end = unit->WriteCount() + unit->ReadCount();
                sessions.push_back(s);
            }
            monitor.SetBusy(false);
        }
    });

    std::this_thread::sleep_for(kStressDuration);
    done = true;
    handler.join();
    plugger.join();

    // Left plugged in, the unit is found and shown; unplugged, it is cleared.
    unit->Plug();
    EXPECT_TRUE(Eventually([&] {
        const auto s = view->Current();
        return s.device == "Quorvel Update" && s.version == "V1.10" && s.updateEnabled;
    }));
    unit->Unplug();
    EXPECT_TRUE(Eventually([&] {
        const auto s = view->Current();
        return s.device.empty() && s.version.empty() && !s.updateEnabled && s.progress == 0;
    }));
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());

    EXPECT_FALSE(unit->SawInterleave());
    EXPECT_EQ(mismatched, 0);
    const auto trace = unit->Trace();
    for (const Session& s : sessions) {
        for (std::size_t i = s.begin; i < s.end && i < trace.size(); ++i) {
            ASSERT_EQ(trace[i].thread, handlerThread) << "report " << i << " of a session";
        }
    }

    // The run did what it is meant to stress.
    std::size_t shown = 0;
    for (const auto& e : journal.Entries()) shown += e == "device: Quorvel Update";
    EXPECT_GT(plugCycles.load(), 10);
    EXPECT_GT(verified, 10);
    EXPECT_GT(shown, 5u);
    RecordProperty("plug_cycles", plugCycles.load());
    RecordProperty("updates_found_unit", found);
    RecordProperty("pages_verified", verified);
    RecordProperty("monitor_showed_unit", static_cast<int>(shown));
}

}  // namespace
}  // namespace qv::test
