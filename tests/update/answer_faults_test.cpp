// The update against answers that go wrong the way real units' do: late,
// noise, a checksum with stray high bytes, and the pace of a real flash.
// Nothing here may end in a success the unit's flash does not bear out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/update/update_rig.h"

namespace qv::test {
namespace {

// Longer than the rig's 50 ms answer timeout, and short of two of them: the
// read after the one that gave up takes the late answer.
constexpr auto kLateBy = 75ms;

struct Stop {
    const char* what;
    int answer;
    const char* message;
    int pagesDone;
    int writes;  // sent in all: nothing goes out after the stop
};

// A late answer is dropped, whether it came before the next request (from
// the host's queue) or while that request's read waits (by the other
// request's command word it carries, while it is owed): the answers are back
// in step, and every main page is still checked by its checksum. A page's
// checksum and a trailer page's erase have to be answered in time.
TEST(AnswerFaults, ALateAnswerIsDroppedOrStopsTheUpdate) {
    const int recovered[] = {kFirstInfoAnswer, EraseAnswer(0),     EraseAnswer(41),
                             EraseAnswer(82),  WritePageAnswer(5), WritePageAnswer(82)};
    for (const int answer : recovered) {
        SCOPED_TRACE(answer);
        Rig rig(0x0110);
        rig.Run({.lateAnswerAt = answer, .lateAnswerDelay = kLateBy});
        const RecordingView::Message& m = rig.OnlyMessage();
        EXPECT_EQ(m.text, "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0110");
        EXPECT_EQ(rig.result, UpdateResult::kUpdated);
        // Every answer the unit made reached the host, the late one too, and
        // none is left over.
        EXPECT_EQ(rig.unit->ReadCount() + rig.unit->DiscardedCount(), 259u);
        EXPECT_TRUE(UpdatedCleanly(*rig.unit));
    }

    const Stop stops[] = {
        {"the checksum answer of page 7", ChecksumAnswer(7), "Device Checksum Read error!", 7,
         MainPageWrite(8)},
        {"the erase answer of trailer page 0", TrailerEraseAnswer(0), "Device Rom Erase error!", 83,
         kFirstTrailerWrite + 1},
        {"the erase answer of trailer page 7", TrailerEraseAnswer(7), "Device Rom Erase error!", 90,
         kFirstTrailerWrite + 7 * kWritesPerTrailerPage + 1},
    };
    for (const Stop& c : stops) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.Run({.lateAnswerAt = c.answer, .lateAnswerDelay = kLateBy});
        const RecordingView::Message& m = rig.OnlyMessage();
        EXPECT_EQ(m.text, c.message);
        EXPECT_EQ(m.caption, "Error");
        EXPECT_EQ(rig.result, UpdateResult::kFailed);
        EXPECT_EQ(rig.view.position, c.pagesDone);
        EXPECT_EQ(rig.unit->WriteCount(), static_cast<std::size_t>(c.writes));
    }
}

// The final version answer is the one late answer that may end well: every
// main page has been verified by then and no read follows that a shifted
// answer could mislead. A late one is a lost one to the procedure, which
// goes on with the version it read before, as for any final answer that
// does not come.
TEST(AnswerFaults, ALateFinalVersionAnswerSucceedsWithTheVersionReadBefore) {
    Rig rig(0x0110);
    rig.unit->SetVersionAfterUpdate(0x0115);
    rig.Run({.lateAnswerAt = kFinalInfoAnswer, .lateAnswerDelay = kLateBy});
    const RecordingView::Message& m = rig.OnlyMessage();
    EXPECT_EQ(m.text, "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0110");
    EXPECT_EQ(m.caption, "OK");
    EXPECT_EQ(rig.result, UpdateResult::kUpdated);
    EXPECT_EQ(rig.view.versionText, "V1.10");
    EXPECT_EQ(rig.view.position, 92);
    EXPECT_TRUE(UpdatedCleanly(*rig.unit));
}

TEST(AnswerFaults, GarbageAnswers) {
    struct Case {
        const char* what;
        int answer;
        const char* message;  // null: the update succeeds
        UpdateResult result;
        int writes;
    };
    const Case cases[] = {
        // Noise is not a Quorvel unit: nothing may be erased on its word.
        {"the first version answer", kFirstInfoAnswer, kUnknownDeviceMessage,
         UpdateResult::kWrongUnit, 1},
        {"the checksum answer of page 20", ChecksumAnswer(20), "Checksum error!",
         UpdateResult::kFailed, MainPageWrite(21)},
        // Their content is never looked at; only that they came.
        {"the erase answer of page 9", EraseAnswer(9), nullptr, UpdateResult::kUpdated,
         kTotalWrites},
        {"the write-page answer of page 60", WritePageAnswer(60), nullptr, UpdateResult::kUpdated,
         kTotalWrites},
        {"the erase answer of trailer page 5", TrailerEraseAnswer(5), nullptr,
         UpdateResult::kUpdated, kTotalWrites},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(0x0115);
        rig.Run({.garbageAnswerAt = c.answer});
        const RecordingView::Message& m = rig.OnlyMessage();
        EXPECT_EQ(m.text, c.message != nullptr ? c.message : kOkText);
        EXPECT_EQ(m.caption, c.message != nullptr ? "Error" : "OK");
        EXPECT_EQ(rig.result, c.result);
        EXPECT_EQ(rig.unit->WriteCount(), static_cast<std::size_t>(c.writes));
        if (c.message == nullptr) {
            EXPECT_TRUE(UpdatedCleanly(*rig.unit));
        }
    }
}

// The table's entries are 16-bit; a unit whose answer carries more is not
// reporting that checksum, whatever the low half says.
TEST(AnswerFaults, AChecksumWithItsHighBytesSetIsWrong) {
    Rig rig;
    rig.Run({.checksumHighBytesPage = 12});
    const RecordingView::Message& m = rig.OnlyMessage();
    EXPECT_EQ(m.text, "Checksum error!");
    EXPECT_EQ(rig.view.position, 12);
    EXPECT_EQ(rig.unit->WriteCount(), static_cast<std::size_t>(MainPageWrite(13)));
    EXPECT_EQ(rig.checksumTotal, TableSum(12) + (PageChecksumTable[12] | sim::kChecksumHighBytes));
}

// At the pace of a real unit, erases of tens of milliseconds among them,
// the production answer timeout must wait out every answer. Takes a few
// seconds: the erases alone are 91 times the erase time.
TEST(AnswerFaults, SucceedsAtARealUnitsPaceWithTheProductionAnswerTimeout) {
    auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
    unit->SetVersionAfterUpdate(0x0115);
    unit->SetAnswerTiming(sim::kRealisticTiming);
    DeviceLink link(SimBus::WithUnit(unit), kAnswerTimeout);
    RecordingView view;
    auto lock = link.Acquire();
    ASSERT_EQ(link.FindDevice(), 1);
    ASSERT_EQ(link.IdentifyDevice(), 1);
    unit->ClearTrace();
    const UpdateResult result = UpdateProcedure(link, view).RunUpdate(FirmwareImage.data());

    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0].text, kOkText);
    EXPECT_EQ(result, UpdateResult::kUpdated);
    // Every answer was read as an answer to its own request.
    EXPECT_EQ(unit->WriteCount(), static_cast<std::size_t>(kTotalWrites));
    EXPECT_EQ(unit->ReadCount(), 259u);
    EXPECT_TRUE(UpdatedCleanly(*unit));
}

// The answer timeout of the programs' links, pinned from both sides on the
// unit's virtual clock: an answer 50 ms inside the second is read, one 50 ms
// past it is given up on at the second, and goes to the next read.
TEST(AnswerTimeout, TheProgramsLinkWaitsASecondForAnAnswerAndNoLonger) {
    struct Case {
        std::chrono::milliseconds answerAfter;
        ReadResult result;
    };
    for (const Case& c :
         {Case{950ms, ReadResult::kAnswered}, Case{1050ms, ReadResult::kTimedOut}}) {
        SCOPED_TRACE("answer after " + std::to_string(c.answerAfter.count()) + " ms");
        auto unit = std::make_shared<SimulatedUnit>(0x002C, 0x0110);
        unit->SetVirtualTime(true);
        DeviceLink link(SimBus::WithUnit(unit));  // as the window and the command line make it
        auto lock = link.Acquire();
        ASSERT_EQ(link.FindDevice(), 1);
        unit->SetAnswerTiming({c.answerAfter, 0ms});

        const auto sent = unit->Now();
        ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
        EXPECT_EQ(link.ReadAnswer(), c.result);
        const auto waited = unit->Now() - sent;
        if (c.result == ReadResult::kAnswered) {
            EXPECT_GE(waited, c.answerAfter);
            EXPECT_LT(waited, kAnswerTimeout);
            continue;
        }
        EXPECT_GE(waited, 1000ms);
        EXPECT_LT(waited, c.answerAfter) << "waited for the answer past the timeout";
        // The next read gets it, as a late answer.
        ASSERT_TRUE(link.SendCommand(CMD_READ_INFO));
        EXPECT_EQ(link.ReadAnswer(), ReadResult::kAnswered);
        EXPECT_LT(unit->Now() - sent, c.answerAfter + 50ms);
        EXPECT_EQ(DecodeReadInfo(link.InReport()).version, 0x0110);
    }
}

}  // namespace
}  // namespace qv::test
