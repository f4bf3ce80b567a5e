/*
 * Checks how Printable shows text read from a device: valid UTF-8 that is not a control passes
 * unchanged, while C0 controls, DEL, C1 controls and bytes that are not valid UTF-8 become '?'.
 */
#include "device/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The number of '?' shows the grouping: an overlong form, a surrogate or a value past U+10FFFF
// gives one per byte, a C1 control gives one for both bytes, and a sequence cut short gives one
// before the byte that cut it is read afresh.
TEST(Printable, ShowsForeignTextWithoutItsControlsOrBrokenUtf8) {
    const struct {
        const char* why;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "QV-0042 rev.B", "QV-0042 rev.B"},
        {"empty", "", ""},
        {"other scripts stay", "S\xC3\xA9rie \xE2\x84\x96 \xF0\x9F\x94\x8C",
         "S\xC3\xA9rie \xE2\x84\x96 \xF0\x9F\x94\x8C"},
        {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"the first after C1", "\xC2\xA0", "\xC2\xA0"},
        // C0 and DEL.
        {"ESC clears the screen", "AB\x1B[2JCD", "AB?[2JCD"},
        {"the window's title, ended by BEL", "\x1B]0;owned\x07", "?]0;owned?"},
        {"line ends forge lines", "x\r\nUpdate and Verify OK!", "x??Update and Verify OK!"},
        {"NUL, tab, DEL", std::string("a\0b\tc\x7F", 6), "a?b?c?"},
        // C1: the two-byte forms of U+0080 to U+009F.
        {"CSI as C1",
         "\xC2\x9B"
         "2J",
         "?2J"},
        {"other C1", "\xC2\x80\xC2\x85\xC2\x9D\xC2\x9F", "????"},
        // Not UTF-8.
        {"overlong slash", "\xC0\xAF", "??"},
        {"overlong ESC", "\xC0\x9B", "??"},
        {"overlong three bytes", "\xE0\x80\xAF", "???"},
        {"overlong four bytes", "\xF0\x80\x80\xAF", "????"},
        {"a surrogate", "\xED\xA0\x80", "???"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"no lead at all", "\xF5\x80", "??"},
        {"a stray continuation", "a\x80z", "a?z"},
        {"cut short before an ASCII byte",
         "\xE2\x82"
         "A",
         "?A"},
        {"cut short at the end", "ok\xF0\x9F\x94", "ok?"},
        {"a lead byte after a lead byte", "\xE2\xC3\xA9", "?\xC3\xA9"},
        {"Latin-1", "M\xFCller", "M?ller"},
    };
    // Each row names its why on failure, since the byte strings alone are hard to tell apart.
    for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.why;
}

}  // namespace
}  // namespace qv
