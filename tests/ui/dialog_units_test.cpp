/*
 * Checks the pixel arithmetic of dialog units. ScaleRounded scales number by numerator/denominator
 * and rounds halves away from zero. HorizontalBaseUnit averages a 52-letter width. DialogRect
 * converts a rectangle's edges rather than its size. The measured dialog font is checked against 6
 * by 13 base units.
 */
#include <gtest/gtest.h>

#include <QFontInfo>

#include "ui/dialog_units.h"

namespace {

TEST(DialogUnits, ScaleRoundsHalvesAwayFromZero) {
    struct Case {
        int number, numerator, denominator, expected;
    };
    const Case cases[] = {
        {215, 6, 4, 323},                                         // 322.5
        {184, 13, 8, 299},                                        // 299.0
        {157, 13, 8, 255},                                        // 255.125
        {3, 13, 8, 5},                                            // 4.875
        {-3, 13, 8, -5},                                          // -4.875
        {-1, 6, 4, -2},                                           // -1.5
        {1, 6, 4, 2},                                             // 1.5
        {0, 6, 4, 0},      {1 << 20, 1 << 20, 1 << 10, 1 << 30},  // the product needs 64 bits
        {5, 1, 0, -1},                                            // no scale for a zero denominator
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qv::ScaleRounded(c.number, c.numerator, c.denominator), c.expected)
            << c.number << " * " << c.numerator << " / " << c.denominator;
    }
}

TEST(DialogUnits, HorizontalBaseUnitIsTheRoundedAverageOf52Letters) {
    struct Case {
        int width, expected;
    };
    // Widths are divided by 52 and rounded with halves going up: 285/52 ≈ 5.48 gives 5, 286/52 =
    // 5.5 gives 6, and 338/52 = 6.5 gives 7.
    const Case cases[] = {{312, 6}, {285, 5}, {286, 6}, {337, 6}, {338, 7}, {317, 6}, {0, 0}};
    for (const Case& c : cases) EXPECT_EQ(qv::HorizontalBaseUnit(c.width), c.expected) << c.width;
}

TEST(DialogUnits, EdgesAreConvertedAndTheSizeFollowsFromThem) {
    // x is the horizontal base unit, scaled by x/4, and y the vertical one, scaled by y/8.
    const qv::DialogBaseUnits u{6, 13};
    // The progress bar: converting its width on its own would give 296
    // pixels; from its edges (14 and 309) it is 295.
    EXPECT_EQ(qv::DialogRect(9, 136, 197, 15, u), QRect(14, 221, 295, 24));
    // The Update button and the dialog itself.
    EXPECT_EQ(qv::DialogRect(76, 157, 60, 16, u), QRect(114, 255, 90, 26));
    // 215·6/4 = 322.5 rounds to 323, and 184·13/8 = 299 exactly, as in the ScaleRounded cases.
    EXPECT_EQ(qv::DialogSize(215, 184, u), QSize(323, 299));
    // Two controls that meet in dialog units meet in pixels.
    const QRect a = qv::DialogRect(3, 5, 7, 3, u);
    const QRect b = qv::DialogRect(10, 8, 7, 3, u);
    // QRect::right() is left plus width minus one, so a's right edge 10·6/4 = 15 is b's left.
    EXPECT_EQ(a.right() + 1, b.left());
    EXPECT_EQ(a.bottom() + 1, b.top());
}

TEST(DialogUnits, TheDialogFontComesCloseTo6By13) {
    const QFont font = qv::DialogFont();
    const qv::DialogBaseUnits u = qv::MeasureBaseUnits(font);
    RecordProperty("family", QFontInfo(font).family().toStdString());
    RecordProperty("base_units", std::to_string(u.x) + "x" + std::to_string(u.y));
    // The measured units may be up to 1 off horizontally and 2 off vertically; the recorded
    // properties show the font used.
    EXPECT_NEAR(u.x, 6, 1);
    EXPECT_NEAR(u.y, 13, 2);
}

}  // namespace
