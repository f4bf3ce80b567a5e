#include "update/update_procedure.h"

#include <gtest/gtest.h>

#include <chrono>

#include <thread>

#include <atomic>

#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "device/stop.h"
#include "tests/update/update_rig.h"
#include "update/release_guard.h"
#include "update/termination_hold.h"

namespace qv::test {
namespace {

TEST(RunUpdate, SucceedsAgainstTheSimulatedUnit) {
    Rig rig(0x0110);
    rig.unit->SetVersionAfterUpdate(0x0115);
    rig.Run();

    EXPECT_EQ(rig.unit->WriteCount(), 987u);
    EXPECT_EQ(rig.unit->ReadCount(), 259u);
    std::string exchange;
    for (const TraceEntry& e : rig.unit->Trace()) {
        exchange += e.kind == TraceEntry::Kind::kRead ? 'r' : KindOf(e.report);
    }
    EXPECT_EQ(exchange, ExpectedExchange());

    const RecordingView::Message& m = rig.OnlyMessage();
    EXPECT_EQ(m.text, kOkText);
    EXPECT_EQ(m.caption, "OK");
    EXPECT_TRUE(m.versionTextSet);
    EXPECT_EQ(rig.view.versionText, "V1.15");  // read after the update, not before
    EXPECT_EQ(rig.view.position, 92);
    EXPECT_EQ(rig.checksumTotal, 0x003B3009u);
    EXPECT_EQ(rig.link.DeviceVersion(), 0x0115u);

    const std::vector<std::string> head(rig.view.events.begin(), rig.view.events.begin() + 4);
    EXPECT_EQ(head, (std::vector<std::string>{"wait on", "range 0..92", "step 1", "pos 0"}));
    const std::vector<std::string> tail(rig.view.events.end() - 6, rig.view.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"pause", "stepit", "version V1.15", "stepit",
                                              "wait off", "message OK"}));

    // A 10 ms pause after each trailer page's last chunk, and no other.
    ASSERT_EQ(rig.pauses.size(), 8u);
    for (std::size_t t = 0; t < 8; ++t) {
        EXPECT_EQ(rig.pauses[t].length, 10ms);
        EXPECT_EQ(rig.pauses[t].writesBefore, kFirstTrailerWrite + (t + 1) * kWritesPerTrailerPage);
    }

    // The unit's flash: the image in the main region, its first eight pages
    // again in the trailer, nothing in between; only main pages committed.
    EXPECT_TRUE(UpdatedCleanly(*rig.unit));
    for (std::size_t p = 0; p < sim::kFlashPageCount; ++p) {
        const auto page = rig.unit->FlashPage(p);
        const std::uint8_t* want = nullptr;
        if (p < kMainPageCount) want = FirmwareImage.data() + p * kPageSize;
        if (p >= 248) want = FirmwareImage.data() + (p - 248) * kPageSize;
        if (want != nullptr) {
            EXPECT_TRUE(std::equal(page.begin(), page.end(), want)) << "flash page " << p;
        } else {
            EXPECT_TRUE(std::all_of(page.begin(), page.end(), [](auto b) { return b == 0xFF; }))
                << "flash page " << p << " was touched";
        }
        EXPECT_EQ(rig.unit->PageCommitted(p), p < kMainPageCount) << "flash page " << p;
    }
}

TEST(RunUpdate, SendsEveryRequestByteAsTheUnitExpectsIt) {
    Rig rig(0x0115);
    rig.Run();
    EXPECT_TRUE(UpdatedCleanly(*rig.unit));
    const std::vector<HidReport> w = rig.Writes();
    ASSERT_EQ(w.size(), static_cast<std::size_t>(kTotalWrites));

    const auto expectCommand = [](const HidReport& r, std::uint8_t code, const char* what) {
        EXPECT_EQ(r[0], 0) << what;
        const std::array<std::uint8_t, 4> word{r[1], r[2], r[3], r[4]};
        EXPECT_EQ(word, (std::array<std::uint8_t, 4>{0xA5, code, 0x5A,
                                                     static_cast<std::uint8_t>(0xFF - code)}))
            << what;
    };
    const auto expectPage = [&](std::size_t at, std::uint32_t address, std::uint8_t counter,
                                std::size_t imagePage, bool committed) {
        SCOPED_TRACE("page at flash address " + std::to_string(address));
        expectCommand(w[at], 0xE3, "erase");
        EXPECT_EQ(Le32(w[at], 4), address);
        EXPECT_EQ(w[at][9], counter);
        for (std::size_t c = 0; c < 8; ++c) {
            const HidReport& chunk = w[at + 1 + c];
            const std::uint8_t* want = FirmwareImage.data() + imagePage * 512 + c * 64;
            EXPECT_EQ(chunk[0], 0);
            EXPECT_TRUE(std::equal(chunk.begin() + 1, chunk.end(), want)) << "chunk " << c;
        }
        if (!committed) return;
        const HidReport& commit = w[at + 9];
        expectCommand(commit, 0xE4, "write page");
        // Behind its command word the write-page request still holds the
        // last chunk's bytes 4..63.
        EXPECT_TRUE(std::equal(commit.begin() + 5, commit.end(), w[at + 8].begin() + 5));
        const HidReport& sum = w[at + 10];
        expectCommand(sum, 0xE5, "read checksum");
        EXPECT_EQ(Le32(sum, 4), address);
        EXPECT_EQ(sum[9], 1);
    };

    expectCommand(w.front(), 0xE1, "first read-info");
    for (std::size_t p = 0; p < 83; ++p) {
        expectPage(1 + p * kWritesPerMainPage, static_cast<std::uint32_t>(p * 512),
                   static_cast<std::uint8_t>(p), p, true);
    }
    for (std::size_t t = 0; t < 8; ++t) {
        expectPage(kFirstTrailerWrite + t * kWritesPerTrailerPage,
                   static_cast<std::uint32_t>((248 + t) * 512), static_cast<std::uint8_t>(t), t,
                   false);
    }
    expectCommand(w.back(), 0xE1, "final read-info");

    // The same bytes as literals, at the edges of both regions.
    const auto bytes4to8 = [](const HidReport& r) {
        return std::array<std::uint8_t, 5>{r[5], r[6], r[7], r[8], r[9]};
    };
    using B5 = std::array<std::uint8_t, 5>;
    EXPECT_EQ(bytes4to8(w[MainPageWrite(3)]), (B5{0x00, 0x06, 0x00, 0x00, 0x03}));   // main page 3
    EXPECT_EQ(bytes4to8(w[MainPageWrite(82)]), (B5{0x00, 0xA4, 0x00, 0x00, 0x52}));  // main page 82
    EXPECT_EQ(bytes4to8(w[kFirstTrailerWrite]), (B5{0x00, 0xF0, 0x01, 0x00, 0x00}));
    EXPECT_EQ(bytes4to8(w[kFirstTrailerWrite + 7 * 9]), (B5{0x00, 0xFE, 0x01, 0x00, 0x07}));
    // The last chunk of main page 82 ends with the image's last byte.
    EXPECT_EQ(w[MainPageWrite(82, 8)].back(), FirmwareImage.back());
}

// Where the view may do what it put off: while an erase keeps the unit
// busy, after the request is out and before its answer is read; nowhere
// else, so no request waits on the view.
TEST(RunUpdate, TellsTheViewOfEachEraseWhileItsAnswerIsStillToBeRead) {
    Rig rig(0x0110);
    std::vector<std::pair<std::size_t, std::size_t>> told;  // writes, reads so far
    rig.view.waitHook = [&] { told.emplace_back(rig.unit->WriteCount(), rig.unit->ReadCount()); };
    rig.Run();
    ASSERT_TRUE(UpdatedCleanly(*rig.unit));
    ASSERT_EQ(told.size(), 83u + 8u);
    for (int p = 0; p < 83; ++p) {
        EXPECT_EQ(told[p].first, static_cast<std::size_t>(MainPageWrite(p) + 1)) << "page " << p;
        EXPECT_EQ(told[p].second, static_cast<std::size_t>(EraseAnswer(p))) << "page " << p;
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(told[83 + t].first,
                  static_cast<std::size_t>(kFirstTrailerWrite + t * kWritesPerTrailerPage + 1));
        EXPECT_EQ(told[83 + t].second, static_cast<std::size_t>(TrailerEraseAnswer(t)));
    }
}

TEST(RunUpdate, VersionGuard) {
    struct Case {
        const char* what;
        std::uint16_t unitVersion;
        std::uint32_t earlierVersion;  // what the link read before the update
        bool firstAnswerLost;
        bool left, right;
        bool runs;
        std::vector<std::string> shiftQueries;
    };
    const std::vector<std::string> none, leftOnly{"shift left?"},
        both{"shift left?", "shift right?"};
    const Case cases[] = {
        {"equal version", 0x0115, 0, false, false, false, true, none},
        {"older version", 0x0109, 0, false, false, false, true, none},
        {"newer version", 0x0116, 0, false, false, false, false, both},
        {"newer, left Shift", 0x0116, 0, false, true, false, true, leftOnly},
        {"newer, right Shift", 0x0116, 0, false, false, true, true, both},
        {"newer, both Shifts", 0x0116, 0, false, true, true, true, leftOnly},
        {"top bit set: compared unsigned", 0x8000, 0, false, false, false, false, both},
        {"answer lost, newer read earlier", 0x0110, 0x0116, true, false, false, false, both},
        {"answer lost, older read earlier", 0x0116, 0x0110, true, false, false, true, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.unitVersion);
        if (c.firstAnswerLost) rig.versionReadBefore = c.earlierVersion;
        rig.view.leftShift = c.left;
        rig.view.rightShift = c.right;
        FaultPlan plan;
        if (c.firstAnswerLost) plan.failReadAt = 0;
        rig.Run(plan);

        std::vector<std::string> queries;
        for (const std::string& e : rig.view.events) {
            if (e.rfind("shift", 0) == 0) queries.push_back(e);
        }
        EXPECT_EQ(queries, c.shiftQueries);
        const RecordingView::Message& m = rig.OnlyMessage();
        if (c.runs) {
            EXPECT_EQ(m.caption, "OK");
            EXPECT_EQ(rig.unit->WriteCount(), 987u);
            EXPECT_TRUE(UpdatedCleanly(*rig.unit));
            continue;
        }
        EXPECT_EQ(m.text, kVersionRefused);
        EXPECT_EQ(m.caption, "Error");
        EXPECT_EQ(rig.unit->WriteCount(), 1u) << "something beyond read-info was sent";
        std::vector<std::string> expected{"wait on", "range 0..92", "step 1", "pos 0"};
        expected.insert(expected.end(), c.shiftQueries.begin(), c.shiftQueries.end());
        expected.insert(expected.end(), {"wait off", "message Error"});
        EXPECT_EQ(rig.view.events, expected);
    }
}

TEST(RunUpdate, StopsWhenTheUnitVanishes) {
    const struct {
        const char* what;
        int write;
        const char* message;
        int pagesDone;
    } cases[] = {
        {"during the chunks of page 10", MainPageWrite(10, 4), "Device Rom Update error!", 10},
        {"at the erase of page 0", 1, "Device Rom Erase error!", 0},
        {"at the checksum request of page 40", MainPageWrite(40, 10), "Device Checksum Read error!",
         40},
        {"during trailer page 2", kFirstTrailerWrite + 2 * 9 + 8, "Device Rom Update error!", 85},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FaultPlan plan;
        plan.vanishAtWrite = c.write;
        rig.Run(plan);
        EXPECT_FALSE(rig.unit->IsPlugged());
        EXPECT_EQ(rig.OnlyMessage().text, c.message);
        EXPECT_EQ(rig.view.position, c.pagesDone);
        EXPECT_EQ(rig.unit->WriteCount(), static_cast<std::size_t>(c.write));
    }
}

TEST(RunUpdate, WrongChecksumForPage5Stops) {
    Rig rig;
    FaultPlan plan;
    plan.wrongChecksumPage = 5;
    rig.Run(plan);

    const RecordingView::Message& m = rig.OnlyMessage();
    EXPECT_EQ(m.text, "Checksum error!");
    EXPECT_EQ(m.caption, "Error");
    EXPECT_EQ(rig.view.position, 5);
    const std::vector<HidReport> w = rig.Writes();
    ASSERT_EQ(w.size(), static_cast<std::size_t>(MainPageWrite(6)))
        << "requests sent after page 5's checksum request";
    EXPECT_EQ(KindOf(w.back()), 'S');
    EXPECT_EQ(Le32(w.back(), 4), 5u * 512);
    for (std::size_t p = 0; p <= 5; ++p) EXPECT_TRUE(rig.unit->PageCommitted(p)) << p;
    EXPECT_FALSE(rig.unit->PageCommitted(6));
    EXPECT_EQ(rig.checksumTotal, TableSum(6) + 1);
}

TEST(RunUpdate, ChunkCorruptedInTransitIsCaughtByItsPageChecksum) {
    for (int chunk : {0, 40 * 8 + 3, 82 * 8 + 7}) {
        SCOPED_TRACE("main chunk " + std::to_string(chunk));
        const int page = chunk / 8;
        Rig rig;
        FaultPlan plan;
        plan.corruptChunkAt = chunk;
        rig.Run(plan);
        EXPECT_EQ(rig.OnlyMessage().text, "Checksum error!");
        EXPECT_EQ(rig.view.position, page);
        EXPECT_EQ(rig.unit->WriteCount(), static_cast<std::size_t>(MainPageWrite(page + 1)));
    }
}

// A checksum answer that never arrives must not let the page pass on
// whatever the in-report held before.
TEST(RunUpdate, LostChecksumAnswerStopsTheUpdate) {
    struct Case {
        const char* what;
        FaultPlan plan;
        bool stopRequested;
        int page;
    };
    FaultPlan silent, failed;
    silent.silentAnswerAt = ChecksumAnswer(0);
    failed.failReadAt = ChecksumAnswer(40);
    const Case cases[] = {
        {"answer never sent: the read times out", silent, false, 0},
        {"read fails", failed, false, 40},
        {"read stopped", {}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.Run(c.plan, [&](qv::StopSource& stop) {
            if (c.stopRequested) stop.request_stop();
        });
        const RecordingView::Message& m = rig.OnlyMessage();
        EXPECT_EQ(m.text, "Device Checksum Read error!");
        EXPECT_EQ(m.caption, "Error");
        EXPECT_EQ(rig.view.position, c.page);
        EXPECT_EQ(rig.unit->WriteCount(), static_cast<std::size_t>(MainPageWrite(c.page + 1)));
        EXPECT_EQ(rig.checksumTotal, TableSum(static_cast<std::size_t>(c.page)));
    }
}

TEST(RunUpdate, LostAnswersThatAreNotExaminedDoNotStopIt) {
    struct Case {
        const char* what;
        FaultPlan plan;
    };
    FaultPlan eraseFailed, eraseSilent, commitFailed, commitSilent;
    eraseFailed.failReadAt = 1 + 3 * 3;       // erase answer of page 3
    eraseSilent.silentAnswerAt = 1 + 82 * 3;  // erase answer of page 82
    commitFailed.failReadAt = 2 + 7 * 3;      // write-page answer of page 7
    commitSilent.silentAnswerAt = 2 + 0 * 3;  // write-page answer of page 0
    for (const Case& c :
         {Case{"erase answer fails", eraseFailed}, Case{"erase answer never sent", eraseSilent},
          Case{"write-page answer fails", commitFailed},
          Case{"write-page answer never sent", commitSilent}}) {
        SCOPED_TRACE(c.what);
        Rig rig(0x0115);
        rig.Run(c.plan);
        EXPECT_EQ(rig.OnlyMessage().text, kOkText);
        EXPECT_EQ(rig.unit->WriteCount(), 987u);
        EXPECT_TRUE(UpdatedCleanly(*rig.unit));
    }
}

TEST(RunUpdate, LostFinalVersionAnswerStillSucceedsWithTheVersionReadBefore) {
    // An answer that does not say it comes from a Quorvel unit (noise here)
    // tells no version of it either, and counts as none.
    FaultPlan failed, silent, noise;
    failed.failReadAt = 258;
    silent.silentAnswerAt = 258;
    noise.garbageAnswerAt = 258;
    for (const FaultPlan& plan : {failed, silent, noise}) {
        SCOPED_TRACE(plan.failReadAt >= 0       ? "read fails"
                     : plan.silentAnswerAt >= 0 ? "answer never sent"
                                                : "answer of another type");
        Rig rig(0x0110);
        rig.unit->SetVersionAfterUpdate(0x0115);
        rig.Run(plan);
        const RecordingView::Message& m = rig.OnlyMessage();
        EXPECT_EQ(m.text, "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0110");
        EXPECT_EQ(m.caption, "OK");
        EXPECT_EQ(rig.view.versionText, "V1.10");
        EXPECT_EQ(rig.view.position, 92);
        EXPECT_TRUE(UpdatedCleanly(*rig.unit));
    }
}

// Several units on one bus, each with its own trace, and the link the update
// runs on.
struct TwoUnits {
    std::shared_ptr<SimulatedUnit> shown = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
    std::shared_ptr<SimulatedUnit> other = std::make_shared<SimulatedUnit>(0x002C, 0x0111);
    std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
    DeviceLink link{bus, 50ms};
    RecordingView view;

    TwoUnits() { bus->Add("/dev/hidraw4", 0x0079, 0x1836, shown); }
    std::size_t WritesTo(const SimulatedUnit& unit) const {
        std::size_t n = 0;
        for (const TraceEntry& e : unit.Trace()) n += e.kind == TraceEntry::Kind::kWrite;
        return n;
    }
};

TEST(RunUpdate, WritesNothingUnlessTheUnitFoundIsTheOneIdentified) {
    struct Case {
        const char* what;
        // Runs with the lock held, after the shown unit was found and
        // identified; the update's own discovery follows.
        std::function<void(TwoUnits&)> meanwhile;
    };
    const Case cases[] = {
        {"another unit on an earlier node",
         [](TwoUnits& t) { t.bus->Add("/dev/hidraw3", 0x0079, 0x1836, t.other); }},
        {"another type on an earlier node",
         [](TwoUnits& t) {
             t.other->SetType(0x002D);
             t.bus->Add("/dev/hidraw1", 0x0079, 0x1836, t.other);
         }},
        {"the node reused by another unit",
         [](TwoUnits& t) {
             t.shown->Unplug();
             t.bus->Add("/dev/hidraw4", 0x0079, 0x1836, t.other);
         }},
        {"the same unit plugged in again",
         [](TwoUnits& t) {
             t.shown->Unplug();
             t.shown->Plug();
         }},
        {"identified as another type",
         [](TwoUnits& t) {
             t.shown->SetType(0x002D);
             ASSERT_EQ(t.link.IdentifyDevice(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoUnits t;
        auto lock = t.link.Acquire();
        ASSERT_EQ(t.link.FindDevice(), 1);
        ASSERT_EQ(t.link.IdentifyDevice(), 1);
        c.meanwhile(t);
        t.shown->ClearTrace();
        t.other->ClearTrace();
        ASSERT_EQ(t.link.FindDevice(), 1);
        EXPECT_EQ(UpdateProcedure(t.link, t.view).RunUpdate(FirmwareImage.data()),
                  UpdateResult::kWrongUnit);
        ASSERT_EQ(t.view.messages.size(), 1u);
        EXPECT_EQ(t.view.messages[0].text, kDeviceChangedText);
        EXPECT_EQ(t.view.messages[0].caption, "Error");
        EXPECT_EQ(t.view.messages[0].waitDepth, 0);
        EXPECT_EQ(t.WritesTo(*t.shown), 0u);
        EXPECT_EQ(t.WritesTo(*t.other), 0u);
        EXPECT_FALSE(t.view.position.has_value()) << "the progress bar was touched";
        EXPECT_TRUE(KeptTheProtocol(*t.shown));
        EXPECT_TRUE(KeptTheProtocol(*t.other));
    }
}

TEST(RunUpdate, FindingTheIdentifiedUnitAgainLetsTheUpdateRun) {
    // A later node with another unit changes nothing: the first match is
    // still the one identified.
    TwoUnits t;
    t.bus->Add("/dev/hidraw9", 0x0079, 0x1836, t.other);
    auto lock = t.link.Acquire();
    ASSERT_EQ(t.link.FindDevice(), 1);
    ASSERT_EQ(t.link.IdentifyDevice(), 1);
    ASSERT_EQ(t.link.FindDevice(), 1);
    EXPECT_EQ(UpdateProcedure(t.link, t.view, [](auto) {}).RunUpdate(FirmwareImage.data()),
              UpdateResult::kUpdated);
    EXPECT_EQ(t.WritesTo(*t.other), 0u);
    EXPECT_TRUE(UpdatedCleanly(*t.shown));
}

TEST(RunUpdate, AnAnswerOfAnotherDeviceTypeStopsItBeforeTheFirstErase) {
    // The identified unit answers the update's first request as another
    // device; only where no answer comes does the type go unchecked, and the
    // update runs as it did for a lost answer.
    for (const bool answerLost : {false, true}) {
        SCOPED_TRACE(answerLost ? "answer lost" : "answer read");
        Rig rig(0x0110);
        FaultPlan plan;
        if (answerLost) plan.failReadAt = 0;
        rig.Run(plan, [&](qv::StopSource&) { rig.unit->SetType(0x002D); });
        const RecordingView::Message& m = rig.OnlyMessage();
        if (answerLost) {
            EXPECT_EQ(rig.result, UpdateResult::kUpdated);
            EXPECT_EQ(m.caption, "OK");
            EXPECT_TRUE(UpdatedCleanly(*rig.unit));
            continue;
        }
        EXPECT_EQ(rig.result, UpdateResult::kWrongUnit);
        EXPECT_EQ(m.text, "Unknown device !");
        EXPECT_EQ(m.caption, "Error");
        EXPECT_EQ(rig.unit->WriteCount(), 1u) << "something beyond read-info was sent";
        EXPECT_FALSE(rig.view.position.has_value());
    }
}

TEST(RunUpdate, TheTestImageGoesOntoRealHardwareOnlyWhenTheEnvironmentAllowsIt) {
    if (!kReleaseIsTestImage) GTEST_SKIP() << "this build carries a firmware release";
    struct Case {
        const char* what;
        bool realHardware;
        const char* allow;  // QUORVEL_ALLOW_TEST_RELEASE, or unset
        bool runs;
    };
    const Case cases[] = {
        {"simulated unit", false, nullptr, true},
        {"real hardware", true, nullptr, false},
        {"real hardware, allowed", true, "1", true},
        {"real hardware, set to 0", true, "0", false},
        {"real hardware, set empty", true, "", false},
        {"real hardware, set to yes", true, "yes", false},
        {"real hardware, set to 11", true, "11", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.allow) {
            setenv(kAllowTestReleaseVariable, c.allow, 1);
        } else {
            unsetenv(kAllowTestReleaseVariable);
        }
        Rig rig(0x0110, c.realHardware ? Rig::Bus::kLooksReal : Rig::Bus::kSimulated);
        rig.Run();
        unsetenv(kAllowTestReleaseVariable);
        const RecordingView::Message& m = rig.OnlyMessage();
        if (c.runs) {
            EXPECT_EQ(rig.result, UpdateResult::kUpdated);
            EXPECT_EQ(m.caption, "OK");
            EXPECT_TRUE(UpdatedCleanly(*rig.unit));
            continue;
        }
        EXPECT_EQ(rig.result, UpdateResult::kRefused);
        EXPECT_EQ(m.text, kTestImageRefusedText);
        EXPECT_EQ(m.caption, "Error");
        EXPECT_EQ(rig.unit->WriteCount(), 0u) << "the unit was written";
    }
}

// Windows has no termination signals; the console events it sends instead are
// held as tests/windows shows.
#ifndef _WIN32
// One update with a termination signal raised before the unit's first erase
// or in the middle of its pages, in a child process of its own; the signal
// ignored from the start where the case says so, as nohup leaves SIGHUP. Says
// on stderr what the unit took, how the update ended, its last message and
// what the hold kept.
[[noreturn]] void UpdateThroughASignal(int signal, bool ignored, bool midUpdate) {
    if (ignored) std::signal(signal, SIG_IGN);
    Rig rig(0x0110);
    if (midUpdate) {
        rig.view.stepHook = [signal](int position) {
            if (position == 40) std::raise(signal);
        };
    }
    TerminationHold hold;
    rig.Run({}, [signal, midUpdate](qv::StopSource&) {
        if (!midUpdate) std::raise(signal);
    });
    const auto writes = rig.Writes();
    const char* unit = UpdatedCleanly(*rig.unit)                        ? "release held"
                       : writes.size() == 1 && KindOf(writes[0]) == 'I' ? "left alone"
                                                                        : "partly written";
    const char* result = rig.result == UpdateResult::kUpdated       ? "updated"
                         : rig.result == UpdateResult::kInterrupted ? "interrupted"
                                                                    : "failed";
    const std::string message =
        rig.view.messages.empty() ? std::string("no message") : rig.view.messages.back().text;
    std::fprintf(stderr, "%s, %s, %s, held %d%s\n", unit, result,
                 message.substr(0, message.find('\n')).c_str(), TerminationHold::HeldSignal(),
                 TerminationHold::StopToken().stop_requested() ? ", stopped" : "");
    hold.Release();
    // An ignored signal is still ignored once the hold is gone.
    std::raise(signal);
    std::fprintf(stderr, "still running\n");
    std::exit(0);
}

// A signal that comes before the first erase leaves the unit as it was
// (only its version was asked for) and ends the program by the signal, with
// no notice of finishing; one that comes mid-update is held until the unit
// is done, told, and then ends the program. A signal the program was started
// with ignored does neither: it is not held, not told, and stops nothing.
TEST(RunUpdateDeathTest, ATerminationSignalIsHeldUntilTheUpdateEndsUnlessItIsIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string kNotice = kTerminationHeldNotice;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        for (const bool ignored : {false, true}) {
            for (const bool midUpdate : {false, true}) {
                SCOPED_TRACE(std::to_string(signal) + (ignored ? " ignored" : " default") +
                             (midUpdate ? " mid-update" : " before the first erase"));
                const std::string held = ", held " + std::to_string(signal);
                if (ignored) {
                    EXPECT_EXIT(UpdateThroughASignal(signal, ignored, midUpdate),
                                ::testing::ExitedWithCode(0),
                                "^release held, updated, Update and Verify OK!, held 0\n"
                                "still running\n$");
                } else if (midUpdate) {
                    // The notice is written on a thread of its own, so it
                    // may come after the rest of a quick update; it always
                    // comes before the program ends.
                    const std::string told =
                        "release held, updated, Update and Verify OK!" + held + "(, stopped)?\n";
                    EXPECT_EXIT(UpdateThroughASignal(signal, ignored, midUpdate),
                                ::testing::KilledBySignal(signal),
                                "^(" + kNotice + told + "|" + told + kNotice + ")$");
                } else {
                    EXPECT_EXIT(UpdateThroughASignal(signal, ignored, midUpdate),
                                ::testing::KilledBySignal(signal),
                                std::string("^left alone, interrupted, ") + kInterruptedText +
                                    held + "(, stopped)?\n$");
                }
            }
        }
    }
}

// A signal whose handler began (on another thread) before the release gave
// the signals back to the program's own handling, and ends only after the
// release is done: it is acted on at once, not kept for the end of the next
// hold (where it would end the window's next update before its result).
TEST(RunUpdateDeathTest, ASignalThatComesAsTheHoldsAreReleasedIsActedOnAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static void (*handler)(int) = nullptr;
            TerminationHold first;
            struct sigaction held {};
            sigaction(SIGHUP, nullptr, &held);
            handler = held.sa_handler;
            TerminationHold::s_releaseEndProbe = [] { handler(SIGHUP); };
            first.Release();
            TerminationHold::s_releaseEndProbe = nullptr;
            std::fputs("still running after the release\n", stderr);
            { TerminationHold next; }
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "^$");
}

// The held signal's notice cannot be written (stderr is full): the code the
// signal interrupted still finds its own errno, as a read that checks for
// EINTR must.
TEST(RunUpdateDeathTest, AHeldSignalLeavesTheInterruptedCodesErrnoAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int stderrCopy = dup(STDERR_FILENO);
            const int full = open("/dev/full", O_WRONLY);
            if (stderrCopy < 0 || full < 0) std::exit(2);
            TerminationHold hold;
            dup2(full, STDERR_FILENO);
            errno = EINTR;
            std::raise(SIGHUP);
            const int seen = errno;
            dup2(stderrCopy, STDERR_FILENO);
            std::fprintf(stderr, "errno %s\n", seen == EINTR ? "kept" : std::strerror(seen));
            hold.Release();
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGHUP), "^errno kept\n$");
}

// Where the notice of a held signal must go: a stderr that is full. With
// `readerComes`, a reader takes what filled it a while after the signal,
// longer than a busy machine may keep the notice's writer from running;
// without, nobody ever reads it. What reached the pipe by the end of the
// release is passed on to the test's own stderr, less the filling.
[[noreturn]] void TellAHeldSignalOnAFullStderr(bool readerComes) {
    static constexpr char kFilling = '#';
    static int s_testStderr = -1, s_pipeOut = -1;
    s_testStderr = dup(STDERR_FILENO);
    int fds[2];
    if (s_testStderr < 0 || pipe(fds) != 0) std::exit(2);
    s_pipeOut = fds[0];
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::size_t filled = 0;
    for (const char c = kFilling; write(fds[1], &c, 1) == 1;) ++filled;
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], STDERR_FILENO);
    if (readerComes) {
        std::thread([filled] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            char buf[512];
            // The filling only: the notice behind it is for the release.
            for (std::size_t left = filled; left > 0;) {
                const ssize_t n = read(s_pipeOut, buf, std::min(left, sizeof buf));
                if (n <= 0) return;
                left -= static_cast<std::size_t>(n);
            }
        }).detach();
    }
    TerminationHold::s_releaseEndProbe = [] {
        // What is in the pipe now, and no more: taking it makes room for a
        // write that was still waiting, which came too late.
        int inPipe = 0;
        ioctl(s_pipeOut, FIONREAD, &inPipe);
        std::string got(static_cast<std::size_t>(std::max(inPipe, 0)), '\0');
        for (std::size_t at = 0; at < got.size();) {
            const ssize_t n = read(s_pipeOut, got.data() + at, got.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        got.erase(std::remove(got.begin(), got.end(), kFilling), got.end());
        got += "released\n";
        const ssize_t written = write(s_testStderr, got.data(), got.size());
        (void)written;
    };
    TerminationHold hold;
    TerminationHold::Writing writing;
    if (!writing.Begin()) std::exit(3);
    std::raise(SIGINT);
    writing.End();
    hold.Release();
    std::exit(0);
}

// The notice of a held signal is written before the program ends by it
// whenever stderr takes it, however long its writer had to wait for a turn;
// a stderr that takes nothing is given up on, and the program still ends.
TEST(RunUpdateDeathTest, TheNoticeOfAHeldSignalComesBeforeTheEndUnlessStderrTakesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TellAHeldSignalOnAFullStderr(true), ::testing::KilledBySignal(SIGINT),
                std::string("^") + kTerminationHeldNotice + "released\n$");
    EXPECT_EXIT(TellAHeldSignalOnAFullStderr(false), ::testing::KilledBySignal(SIGINT),
                "^released\n$");
}

TEST(RunUpdateDeathTest, WithoutAnUpdateASignalEndsTheProgramAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            { TerminationHold hold; }
            std::raise(SIGTERM);
            std::fprintf(stderr, "still running\n");
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "^$");
}
#endif

}  // namespace
}  // namespace qv::test
