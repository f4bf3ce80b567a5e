#include "cli/board_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/output_text.h"

namespace qv::cli {
namespace {

// Three ports as a bench has them: one done, one being written, one whose
// result's message is longer than the status.
std::vector<BoardLine> ThreePorts() {
    return {
        {"1-3.1", "/dev/hidraw4", "QV0041", "OK V1.15 in 0:04.2", {}, kGreen},
        {"1-3.2", "/dev/hidraw5", "QV0042", UpdatingStatus(37, 92)},
        {"1-3.4", "/dev/hidraw7", "QV0044",
         "refused:", "Device Version is newer than File Version!", kYellow},
    };
}

TEST(BoardLayout, TheStatusStaysWholeAndTheOtherColumnsGiveWayAsTheTerminalNarrows) {
    const std::string bar = "updating [########............] 37/92";
    const struct {
        int columns;
        std::vector<std::string> rows;  // the three ports' rows
    } cases[] = {
        // Not known: as wide as it takes.
        {0,
         {"1-3.1        /dev/hidraw4   QV0041           OK V1.15 in 0:04.2",
          "1-3.2        /dev/hidraw5   QV0042           " + bar,
          "1-3.4        /dev/hidraw7   QV0044           refused: Device Version is newer than File "
          "Version!"}},
        // Every column as wide as it is wont to be, the bar just fitting.
        {83,
         {"1-3.1        /dev/hidraw4   QV0041           OK V1.15 in 0:04.2",
          "1-3.2        /dev/hidraw5   QV0042           " + bar,
          "1-3.4        /dev/hidraw7   QV0044           refused: Device Version is newer than"}},
        // The columns shrink to their texts.
        {82,
         {"1-3.1 /dev/hidraw4 QV0041 OK V1.15 in 0:04.2", "1-3.2 /dev/hidraw5 QV0042 " + bar,
          "1-3.4 /dev/hidraw7 QV0044 refused: Device Version is newer than File Version!"}},
        // The node goes first, then the serial; a message is cut.
        {60,
         {"1-3.1 QV0041 OK V1.15 in 0:04.2", "1-3.2 QV0042 " + bar,
          "1-3.4 QV0044 refused: Device Version is newer than File Ver"}},
        {50,
         {"1-3.1 OK V1.15 in 0:04.2", "1-3.2 " + bar,
          "1-3.4 refused: Device Version is newer than File "}},
        // Last the port, cut by its start, where ports differ; and gone
        // where too little of it would show.
        {42, {"..1 OK V1.15 in 0:04.2", "..2 " + bar, "..4 refused: Device Version is newer than"}},
        {41, {"OK V1.15 in 0:04.2", bar, "refused: Device Version is newer than Fi"}},
        // Narrower than a status: only then is one cut.
        {21, {"OK V1.15 in 0:04.2", "updating [########..", "refused: Device Vers"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::vector<std::string> rows =
            LayOutBoard(ThreePorts(), "2 done, 0 failed, 1 refused", {c.columns, 0}, false);
        ASSERT_EQ(rows.size(), 4u);
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            EXPECT_EQ(rows[i], c.rows[i]);
            // The last column stays free: a line there would wrap.
            if (c.columns > 0) {
                EXPECT_LT(ColumnsOf(rows[i]), c.columns) << rows[i];
            }
        }
        EXPECT_EQ(rows[3], FitToColumns("2 done, 0 failed, 1 refused", c.columns - 1));
    }
}

TEST(BoardLayout, TheColumnsStayPutAsUnitsStartAndEnd) {
    // At 80 columns, a board with no unit being written is laid out as one
    // with every unit being written: a bar that starts moves no column.
    std::vector<BoardLine> lines = ThreePorts();
    const std::vector<std::string> writing = LayOutBoard(lines, "", {80, 0}, false);
    lines[1].status = "OK V1.15 in 0:04.4";
    const std::vector<std::string> done = LayOutBoard(lines, "", {80, 0}, false);
    EXPECT_EQ(writing[0], done[0]);
    EXPECT_EQ(writing[1].substr(0, 26), done[1].substr(0, 26));
}

TEST(BoardLayout, AStatusHasItsColourAfterTheColumns) {
    const std::vector<std::string> rows = LayOutBoard(ThreePorts(), "", {60, 0}, true);
    EXPECT_EQ(rows[0], "1-3.1 QV0041 \x1b[32mOK V1.15 in 0:04.2\x1b[0m");
    EXPECT_EQ(rows[1], "1-3.2 QV0042 updating [########............] 37/92");
    EXPECT_EQ(rows[2], "1-3.4 QV0044 \x1b[33mrefused: Device Version is newer than File Ver\x1b[0m");
}

TEST(BoardLayout, ABoardTallerThanTheTerminalKeepsItsLastRows) {
    std::vector<BoardLine> lines;
    for (int i = 1; i <= 10; ++i) {
        lines.push_back({"1-3." + std::to_string(i), "-", "-", "waiting"});
    }
    const struct {
        int rows;
        std::string first;  // the first row shown
        std::size_t count;  // the rows shown, the tally among them
    } cases[] = {
        {0, "1-3.1 ", 11},   // not known: all
        {12, "1-3.1 ", 11},  // all, and the cursor's row beneath
        {11, "(2 more ports above)", 10},
        {6, "(7 more ports above)", 5},
        {3, "1-3.10 ", 2},  // no room to say so: the last port and the tally
        {2, "4 done", 1},
        {1, "4 done", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        const std::vector<std::string> rows = LayOutBoard(lines, "4 done", {80, c.rows}, false);
        ASSERT_EQ(rows.size(), c.count);
        EXPECT_EQ(rows.front().rfind(c.first, 0), 0u) << rows.front();
        EXPECT_EQ(rows.back(), "4 done");
        // The ports shown are the last ones, in their order.
        if (c.count > 1) {
            EXPECT_EQ(rows[rows.size() - 2].rfind("1-3.10 ", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace qv::cli
