/*
 * Converts dialog units to pixels. MeasureBaseUnits takes the horizontal unit from the alphabet's
 * rendered width and the vertical unit from the font height. DialogRect scales x edges by
 * units.x/4 and y edges by units.y/8 through ScaleRounded.
 */
#include "ui/dialog_units.h"

#include <QFontMetrics>
#include <cstdint>

namespace qv {

namespace {
// The 52 letters whose average width is the horizontal base unit.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kDialogFontPt = 8;
}  // namespace

int ScaleRounded(int number, int numerator, int denominator) {
    // A zero denominator yields -1 instead of dividing.
    if (denominator == 0) return -1;
    std::int64_t product = std::int64_t{number} * numerator;
    const bool negative = (product < 0) != (denominator < 0);
    if (product < 0) product = -product;
    const std::int64_t d = denominator < 0 ? -std::int64_t{denominator} : denominator;
    // Rounding on the magnitude keeps halves away from zero: (10, 6, 4) gives (60+2)/4 = 15, and
    // (-3, 5, 4) gives -((15+2)/4) = -4.
    const std::int64_t q = (product + d / 2) / d;
    return static_cast<int>(negative ? -q : q);
}

int HorizontalBaseUnit(int alphabetWidthPx) {
    // For example, a width of 312 gives 312/26 = 12, and (12+1)/2 = 6.
    return (alphabetWidthPx / 26 + 1) / 2;
}

DialogBaseUnits MeasureBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    return {HorizontalBaseUnit(metrics.horizontalAdvance(QLatin1String(kAlphabet))),
            metrics.height()};
}

QRect DialogRect(int x, int y, int cx, int cy, DialogBaseUnits units) {
    const int left = ScaleRounded(x, units.x, 4);
    const int top = ScaleRounded(y, units.y, 8);
    const int right = ScaleRounded(x + cx, units.x, 4);
    const int bottom = ScaleRounded(y + cy, units.y, 8);
    // With units.x 6, x 7 and cx 50, left is 11 and right is 86, for a width of 75.
    return {left, top, right - left, bottom - top};
}

QSize DialogSize(int cx, int cy, DialogBaseUnits units) {
    return DialogRect(0, 0, cx, cy, units).size();
}

QFont DialogFont() {
    QFont font(QStringLiteral("DejaVu Sans Condensed"), kDialogFontPt);
    // Where that family is missing, any sans serif; the layout follows the
    // measured base units either way.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace qv
