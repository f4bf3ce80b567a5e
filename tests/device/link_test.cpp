#include "device/device_link.h"

#include <gtest/gtest.h>

#include <future>

#include "sim/sim_bus.h"

namespace qv {
namespace {

using sim::FaultPlan;
using sim::SimBus;
using sim::SimulatedUnit;
using namespace std::chrono_literals;

struct Fixture {
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    DeviceLink link{bus, 200ms};
};

TEST(FindDevice, WalksTheBusInOrderAndKeepsTheFirstMatch) {
    auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
    Fixture f;
    f.bus->Add("/dev/hidraw0", 0x1234, 0x1836);  // other vendor, same product
    f.bus->Add("/dev/hidraw1", 0x0079, 0x0006);  // same vendor, other product
    f.bus->Add("/dev/hidraw2", 0x0079, 0x1836, first);
    f.bus->Add("/dev/hidraw3", 0x0079, 0x1836, second);

    auto lock = f.link.Acquire();
    ASSERT_EQ(f.link.FindDevice(), 1);
    EXPECT_TRUE(f.link.HasDevice());
    ASSERT_EQ(f.link.IdentifyDevice(), 1);
    EXPECT_EQ(f.link.DeviceVersion(), 0x0101u);
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw0"), 0u);
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw1"), 0u);
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw3"), 0u);
}

TEST(FindDeviceAt, KeepsOnlyTheNamedInterfaceAndOpensNoOther) {
    auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
    Fixture f;
    f.bus->Add("/dev/hidraw1", 0x0079, 0x0006);  // same vendor, other product
    f.bus->Add("/dev/hidraw2", 0x0079, 0x1836, first);
    f.bus->Add("/dev/hidraw3", 0x0079, 0x1836, second);
    auto lock = f.link.Acquire();

    ASSERT_EQ(f.link.FindDeviceAt("/dev/hidraw3"), 1);
    ASSERT_EQ(f.link.IdentifyDevice(), 1);
    EXPECT_EQ(f.link.DeviceVersion(), 0x0102u);
    EXPECT_EQ(f.link.KeptInterface().path, "/dev/hidraw3");
    // Another product's node, or one that is not there, is never opened.
    EXPECT_EQ(f.link.FindDeviceAt("/dev/hidraw1"), 0);
    EXPECT_EQ(f.link.FindDeviceAt("/dev/hidraw9"), 0);
    EXPECT_FALSE(f.link.HasDevice());
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw1"), 0u);
    EXPECT_EQ(f.bus->OpenCount("/dev/hidraw2"), 0u);
}

TEST(DeviceLink, EachLinkKeepsTheVersionOfItsOwnUnit) {
    auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto second = std::make_shared<SimulatedUnit>(0x002D, 0x0A03);
    auto bus = std::make_shared<SimBus>();
    bus->Add("/dev/hidraw2", 0x0079, 0x1836, first);
    bus->Add("/dev/hidraw3", 0x0079, 0x1836, second);
    DeviceLink one(bus, 200ms), two(bus, 200ms);
    auto lockOne = one.Acquire();
    auto lockTwo = two.Acquire();
    ASSERT_EQ(one.FindDeviceAt("/dev/hidraw2"), 1);
    ASSERT_EQ(two.FindDeviceAt("/dev/hidraw3"), 1);
    EXPECT_EQ(one.IdentifyDevice(), 1);
    EXPECT_EQ(two.IdentifyDevice(), 0);
    EXPECT_EQ(one.DeviceVersion(), 0x0101u);
    EXPECT_EQ(two.DeviceVersion(), 0x0A03u);
    EXPECT_EQ(one.DeviceType(), 0x002C);
    EXPECT_EQ(two.DeviceType(), 0x002D);
}

TEST(FindDevice, FindsNothingWithoutAMatchingInterface) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> ids;
    };
    for (const Case& c :
         {Case{"no interfaces", {}}, Case{"vendor matches, product does not", {{0x0079, 0x1837}}},
          Case{"product matches, vendor does not", {{0x0078, 0x1836}}}}) {
        SCOPED_TRACE(c.what);
        Fixture f;
        int n = 0;
        for (auto [vid, pid] : c.ids) f.bus->Add("/dev/hidraw" + std::to_string(n++), vid, pid);
        auto lock = f.link.Acquire();
        EXPECT_EQ(f.link.FindDevice(), 0);
        EXPECT_FALSE(f.link.HasDevice());
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(f.bus->OpenCount("/dev/hidraw" + std::to_string(i)), 0u);
    }
}

TEST(FindDevice, SkipsAMatchThatCannotBeOpenedAndSaysWhy) {
    struct Case {
        const char* what;
        OpenFailure why;
    };
    for (const Case& c : {Case{"no access", OpenFailure::kNoAccess},
                          Case{"held by another program", OpenFailure::kBusy}}) {
        SCOPED_TRACE(c.what);
        auto first = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
        auto usable = std::make_shared<SimulatedUnit>(0x002C, 0x0102);
        Fixture f;
        f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, first);
        f.bus->Add("/dev/hidraw1", 0x0079, 0x1836, usable);
        DeviceLink other(f.bus, 200ms);
        auto otherLock = other.Acquire();
        if (c.why == OpenFailure::kNoAccess) {
            f.bus->SetOpenFails("/dev/hidraw0", true);
        } else {
            ASSERT_EQ(other.FindDeviceAt("/dev/hidraw0"), 1);
        }
        auto lock = f.link.Acquire();
        ASSERT_EQ(f.link.FindDevice(), 1);
        EXPECT_EQ(f.link.KeptInterface().path, "/dev/hidraw1");
        EXPECT_EQ(f.link.FirstSkipped().path, "/dev/hidraw0");
        EXPECT_EQ(f.link.FirstSkipped().why, c.why);
        ASSERT_EQ(f.link.IdentifyDevice(), 1);
        EXPECT_EQ(f.link.DeviceVersion(), 0x0102u);
        EXPECT_EQ(first->ReadCount(), 0u) << "nothing of ours reached the held unit";

        // Named, it is not opened either; the walk that skipped nothing
        // says so.
        EXPECT_EQ(f.link.FindDeviceAt("/dev/hidraw0"), 0);
        EXPECT_EQ(f.link.FirstSkipped().why, c.why);
        ASSERT_EQ(f.link.FindDeviceAt("/dev/hidraw1"), 1);
        EXPECT_TRUE(f.link.FirstSkipped().path.empty());
    }
}

// One program at a time on a unit: a second port on the same plugging is
// refused while the first lives, and the unit is free again once it is
// closed or once the unit has been plugged in again (a new device).
TEST(SimulatedBus, HoldsAUnitForOnePortAtATime) {
    auto unit = std::make_shared<SimulatedUnit>();
    auto bus = std::make_shared<SimBus>();
    bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
    bus->Add("/dev/hidraw1", 0x0079, 0x0006);  // a decoy is a node like any other
    for (const char* path : {"/dev/hidraw0", "/dev/hidraw1"}) {
        SCOPED_TRACE(path);
        std::unique_ptr<HidPort> first = bus->Open(path);
        ASSERT_NE(first, nullptr);
        OpenFailure why = OpenFailure::kNone;
        EXPECT_EQ(bus->Open(path, &why), nullptr);
        EXPECT_EQ(why, OpenFailure::kBusy);
        first.reset();
        EXPECT_NE(bus->Open(path, &why), nullptr);
        EXPECT_EQ(why, OpenFailure::kNone);
    }
    std::unique_ptr<HidPort> before = bus->Open("/dev/hidraw0");
    unit->Unplug();
    OpenFailure why = OpenFailure::kNone;
    EXPECT_EQ(bus->Open("/dev/hidraw0", &why), nullptr);
    EXPECT_EQ(why, OpenFailure::kGone);
    unit->Plug();
    std::unique_ptr<HidPort> after = bus->Open("/dev/hidraw0");
    ASSERT_NE(after, nullptr) << "a port of an earlier plugging holds nothing";
    before.reset();
    EXPECT_EQ(bus->Open("/dev/hidraw0", &why), nullptr) << "closing the old port freed the new";
    EXPECT_EQ(why, OpenFailure::kBusy);
}

// A walk that comes first to the interface held keeps its port as it is: no
// moment in which the unit is free for another program. Anything else found
// first, the same node with another plugging behind it included, replaces it.
TEST(FindDevice, AWalkAgainKeepsThePortOfTheInterfaceHeldWhenItComesFirst) {
    enum class Change { kNone, kPluggedAgain, kAnotherUnitFirst };
    struct Case {
        const char* what;
        Change change;
        bool kept;
    };
    const Case cases[] = {
        {"the same unit, first again", Change::kNone, true},
        {"the unit plugged in again at its node", Change::kPluggedAgain, false},
        {"another unit listed before it", Change::kAnotherUnitFirst, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto unit = std::make_shared<SimulatedUnit>();
        auto other = std::make_shared<SimulatedUnit>();
        Fixture f;
        f.bus->Add("/dev/hidraw1", 0x0079, 0x1836, unit);
        auto lock = f.link.Acquire();
        ASSERT_EQ(f.link.FindDevice(), 1);
        ASSERT_EQ(f.link.IdentifyDevice(), 1);
        if (c.change == Change::kPluggedAgain) {
            unit->Unplug();
            unit->Plug();
        } else if (c.change == Change::kAnotherUnitFirst) {
            f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, other);
        }
        ASSERT_EQ(f.link.FindDevice(), 1);
        EXPECT_EQ(f.link.KeptIsIdentified(), c.kept);
        EXPECT_EQ(f.bus->OpenCount("/dev/hidraw1"), c.change == Change::kPluggedAgain ? 2u : 1u);
        EXPECT_EQ(f.link.KeptInterface().path,
                  c.change == Change::kAnotherUnitFirst ? "/dev/hidraw0" : "/dev/hidraw1");
        EXPECT_TRUE(f.link.SendCommand(CMD_KEEP_ALIVE));
        // A unit no longer kept is free for others.
        if (c.change == Change::kAnotherUnitFirst) {
            EXPECT_NE(f.bus->Open("/dev/hidraw1"), nullptr) << "the unit left was still held";
        }
    }
}

TEST(FindDevice, ClosesTheOpenUnitWhenTheWalkFindsNone) {
    auto unit = std::make_shared<SimulatedUnit>();
    Fixture f;
    f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
    auto lock = f.link.Acquire();
    ASSERT_EQ(f.link.FindDevice(), 1);
    unit->Unplug();
    EXPECT_EQ(f.link.FindDevice(), 0);
    EXPECT_FALSE(f.link.HasDevice());
    EXPECT_FALSE(f.link.SendCommand(CMD_KEEP_ALIVE));
    unit->Plug();
    ASSERT_EQ(f.link.FindDevice(), 1);
    EXPECT_TRUE(f.link.SendCommand(CMD_KEEP_ALIVE));
}

TEST(IdentifyDevice, AcceptsOnlyTheSupportedTypeAndKeepsTheVersionOfTheLastAnswer) {
    struct Case {
        const char* what;
        std::uint16_t type;
        FaultPlan plan;
        int result;
        std::uint32_t version;  // the link's afterwards; it was 0x0999 before
    };
    const Case cases[] = {
        {"supported unit", 0x002C, {}, 1, 0x0115},
        {"other type: refused, version stored", 0x002D, {}, 0, 0x0115},
        {"write fails", 0x002C, {.failWriteAt = 0}, 0, 0x0999},
        {"read fails: version kept", 0x002C, {.failReadAt = 0}, 0, 0x0999},
        {"never answers: refused within the bound", 0x002C, {.neverAnswer = true}, 0, 0x0999},
        {"vanishes on the request", 0x002C, {.vanishAtWrite = 0}, 0, 0x0999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto unit = std::make_shared<SimulatedUnit>(c.type, 0x0115);
        Fixture f;
        f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
        auto lock = f.link.Acquire();
        ASSERT_EQ(f.link.FindDevice(), 1);
        unit->SetFaultPlan(c.plan);
        f.link.SetDeviceVersion(0x0999);
        EXPECT_EQ(f.link.IdentifyDevice(), c.result);
        EXPECT_EQ(f.link.DeviceVersion(), c.version);
    }
}

TEST(ReadAnswer, TellsTimeoutFromFailureAndKeepsTheInReport) {
    auto unit = std::make_shared<SimulatedUnit>();
    Fixture f;
    f.bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
    auto lock = f.link.Acquire();
    ASSERT_EQ(f.link.FindDevice(), 1);
    ASSERT_EQ(f.link.IdentifyDevice(), 1);
    const HidReport before = f.link.InReport();

    unit->SetFaultPlan({.neverAnswer = true});
    ASSERT_TRUE(f.link.SendCommand(CMD_READ_INFO));
    EXPECT_EQ(f.link.ReadAnswer(), ReadResult::kTimedOut);
    EXPECT_EQ(f.link.InReport(), before);

    unit->Unplug();
    EXPECT_EQ(f.link.ReadAnswer(), ReadResult::kFailed);
    EXPECT_EQ(f.link.InReport(), before);
}

// Counts the looks at the input queue the link makes, and what they drop.
class DrainCountingBus final : public HidBus {
public:
    explicit DrainCountingBus(std::shared_ptr<SimBus> inner) : m_inner(std::move(inner)) {}
    using HidBus::Open;
    std::vector<HidInterfaceInfo> Enumerate() override { return m_inner->Enumerate(); }
    std::unique_ptr<HidPort> Open(const std::string& path, OpenFailure* why) override {
        std::unique_ptr<HidPort> port = m_inner->Open(path, why);
        if (!port) return nullptr;
        return std::make_unique<Port>(std::move(port), *this);
    }
    int drains = 0;
    std::size_t dropped = 0;

private:
    class Port final : public HidPort {
    public:
        Port(std::unique_ptr<HidPort> inner, DrainCountingBus& bus)
            : m_inner(std::move(inner)), m_bus(bus) {}
        bool Write(const HidReport& report) override { return m_inner->Write(report); }
        ReadResult Read(HidReport& report, std::chrono::steady_clock::time_point deadline,
                        qv::StopToken stop) override {
            return m_inner->Read(report, deadline, stop);
        }
        std::size_t DiscardInput() override {
            ++m_bus.drains;
            const std::size_t n = m_inner->DiscardInput();
            m_bus.dropped += n;
            return n;
        }

    private:
        std::unique_ptr<HidPort> m_inner;
        DrainCountingBus& m_bus;
    };
    std::shared_ptr<SimBus> m_inner;
};

// The queue is looked at once after opening, and then only while an answer
// that a read gave up on may still come: until it has come and been
// dropped, it is looked for before every request that has an answer, so it
// is never taken for that request's answer.
TEST(DeviceLink, LooksForStaleInputOnlyWhereSomeCanWait) {
    auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0101);
    auto sim = std::make_shared<SimBus>();
    sim->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
    auto bus = std::make_shared<DrainCountingBus>(sim);
    DeviceLink link(bus, 50ms);
    auto lock = link.Acquire();
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_EQ(link.IdentifyDevice(), 1);
    EXPECT_EQ(bus->drains, 1) << "once, after opening";
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
        ASSERT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
        ASSERT_TRUE(link.SendCommand(CMD_KEEP_ALIVE));
    }
    EXPECT_EQ(bus->drains, 1) << "nothing can wait after answers that came in time";

    // The next answer comes only once its read has given up: it is in the
    // queue by the next request with an answer, which drops it first.
    unit->SetFaultPlan({.lateAnswerAt = 0});
    ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
    EXPECT_EQ(link.ReadAnswer(), ReadResult::kTimedOut);
    ASSERT_TRUE(link.SendCommand(CMD_KEEP_ALIVE));
    EXPECT_EQ(bus->drains, 1) << "a request without an answer needs no look";
    unit->SetVersion(0x0102);
    ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
    EXPECT_EQ(bus->drains, 2);
    EXPECT_EQ(bus->dropped, 1u) << "the late answer";
    ASSERT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
    EXPECT_EQ(DecodeReadInfo(link.InReport()).version, 0x0102u)
        << "the answer to this request, not the late one";
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
        ASSERT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
    }
    EXPECT_EQ(bus->drains, 2) << "what was owed has been dropped: back to no looks";

    // The late answer comes only after the next request went out, while its
    // read waits: the other request's command word it carries gives it away
    // while it is owed, and the read goes on for its own answer.
    unit->SetVirtualTime(true);
    unit->SetFaultPlan({.lateAnswerAt = 0, .lateAnswerDelay = 75ms});
    ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
    EXPECT_EQ(link.ReadAnswer(), ReadResult::kTimedOut);
    ASSERT_TRUE(link.SendReadChecksum(0));
    ASSERT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
    EXPECT_EQ(CommandCodeOf(link.InReport()), CMD_READ_CHECKSUM) << "not the late version answer";
    EXPECT_EQ(bus->dropped, 1u) << "nothing had come before the request";
    ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
    ASSERT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
    EXPECT_EQ(CommandCodeOf(link.InReport()), CMD_READ_INFO);
    EXPECT_EQ(bus->drains, 3) << "what was owed came: no more looks";
    unit->SetVirtualTime(false);

    // An answer that never comes stays owed: every later request with an
    // answer looks first, as the unit may still send it.
    unit->SetFaultPlan({.silentAnswerAt = 0});
    ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
    EXPECT_EQ(link.ReadAnswer(), ReadResult::kTimedOut);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
        ASSERT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
    }
    EXPECT_EQ(bus->drains, 6);
}

TEST(ReadAnswer, AStopRequestEndsAWaitForAUnitThatNeverAnswers) {
    auto unit = std::make_shared<SimulatedUnit>();
    unit->SetFaultPlan({.neverAnswer = true});
    auto bus = std::make_shared<SimBus>();
    bus->Add("/dev/hidraw0", 0x0079, 0x1836, unit);
    // Far longer than the test may take: only the stop can end this read.
    DeviceLink link(bus, std::chrono::hours(1));
    qv::StopSource stop;
    auto worker = std::async(std::launch::async, [&] {
        auto lock = link.Acquire(stop.get_token());
        link.FindDevice();
        link.SendCommand(CMD_READ_INFO);
        return link.ReadAnswer();
    });
    while (unit->WriteCount() == 0) std::this_thread::sleep_for(1ms);
    stop.request_stop();
    EXPECT_EQ(worker.get(), ReadResult::kStopped);
}

TEST(Acquire, WaitsForTheHolderAndGivesUpOnStop) {
    Fixture f;
    auto held = f.link.Acquire();
    ASSERT_TRUE(held);
    qv::StopSource stop;
    auto waiter =
        std::async(std::launch::async, [&] { return bool(f.link.Acquire(stop.get_token())); });
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    stop.request_stop();
    EXPECT_FALSE(waiter.get());

    auto next = std::async(std::launch::async, [&] { return bool(f.link.Acquire()); });
    held.Release();
    EXPECT_TRUE(next.get());
}

TEST(DeviceLinkDeathTest, UseWithoutTheLockIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Fixture f;
    EXPECT_DEATH(f.link.FindDevice(), "without holding its lock");
}

}  // namespace
}  // namespace qv
