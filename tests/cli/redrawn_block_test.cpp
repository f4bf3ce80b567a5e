#include "cli/redrawn_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::cli {
namespace {

TEST(RedrawnBlock, RowsTakenCountsWhatATerminalWrapped) {
    const struct {
        std::vector<int> widths;
        int columns;
        int rows;
    } cases[] = {
        {{63, 63, 20}, 0, 3},    // width not known: a row each
        {{63, 63, 20}, 100, 3},  // each fits
        {{63, 63, 20}, 60, 5},   // made narrower: the two longer ones wrap
        {{60, 61, 120}, 60, 1 + 2 + 2},
        {{99, 0}, 33, 3 + 1},  // an empty line still takes its row
        {{}, 80, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RowsTaken(c.widths, c.columns), c.rows) << c.columns;
    }
}

TEST(RedrawnBlock, GoesBackOverEveryRowOfItsLastPictureAndErasesWhatTheNewOneDoesNotCover) {
    RedrawnBlock block;
    const std::string wide(80, 'x');
    EXPECT_EQ(block.Redraw({wide, "tally"}, {100, 40}), "\r\x1b[2K" + wide + "\n\r\x1b[2Ktally\n");
    // The same size: over its two rows, nothing left to erase.
    EXPECT_EQ(block.Redraw({"a", "tally"}, {100, 40}), "\x1b[2A\r\x1b[2Ka\n\r\x1b[2Ktally\n");
    block.Redraw({wide, "tally"}, {100, 40});
    // Made narrower, the terminal has wrapped the wide line onto two rows.
    EXPECT_EQ(block.Redraw({"a", "tally"}, {60, 40}, "notice"),
              "\x1b[3A\r\x1b[J\r\x1b[2Knotice\n\r\x1b[2Ka\n\r\x1b[2Ktally\n");
    EXPECT_EQ(block.DrawnAt(), (TerminalSize{60, 40}));
    // Left, the next picture goes beneath.
    block.Leave();
    EXPECT_FALSE(block.Drawn());
    EXPECT_EQ(block.Redraw({"b"}, {60, 40}), "\r\x1b[2Kb\n");
}

}  // namespace
}  // namespace qv::cli
