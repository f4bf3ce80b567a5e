// Dialog layout in dialog units: a control's place is given in quarters of
// the font's average character width and eighths of its height, so the
// window keeps its proportions with whatever font it ends up with.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace qv {

struct DialogBaseUnits {
    int x = 0;  // average character width, pixels
    int y = 0;  // character height, pixels
};

// number * numerator / denominator, rounded to nearest with halves away from
// zero, computed in 64 bits.
int ScaleRounded(int number, int numerator, int denominator);

// The horizontal base unit from the width of the 52 letters A..Z a..z: their
// average width rounded to nearest, in integers ((width / 26 + 1) / 2).
int HorizontalBaseUnit(int alphabetWidthPx);

DialogBaseUnits MeasureBaseUnits(const QFont& font);

// A rectangle of x, y, cx, cy dialog units in pixels. The four edges are
// converted, and the size follows from them, so neighbouring controls whose
// edges meet in dialog units also meet in pixels.
QRect DialogRect(int x, int y, int cx, int cy, DialogBaseUnits units);
QSize DialogSize(int cx, int cy, DialogBaseUnits units);

// The font both windows are laid out in: a narrow sans serif at 8 points,
// whose base units come to about 6 x 13 pixels at 96 dpi.
QFont DialogFont();

}  // namespace qv
