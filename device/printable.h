// Text that did not come from this program (what a unit says of itself,
// what a recording holds, what a user typed) is shown as text only. A
// control character could clear the screen, move the cursor over a line
// already printed, retitle the window or forge a result; bytes that are
// no UTF-8 can swallow the characters after them on a terminal that tries
// to decode them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// What a terminal or a text file shows of `text` is only what it says.
inline constexpr char kReplacedCharacter = '?';

// `text` with every C0 control (tabs and line ends among them), DEL and
// C1 control (U+0080 to U+009F) replaced by kReplacedCharacter, and every
// byte sequence that is not well-formed UTF-8 (an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short, a stray
// continuation byte) replaced by one kReplacedCharacter for each maximal
// part of it, as Unicode's decoders count them. Everything else stays as
// it is, so a serial in another script shows as itself. For text output:
// JSON output escapes what it carries and takes it as it is.
std::string Printable(std::string_view text);

// One step through UTF-8 text: the character that starts at `at` (which is
// inside `text`) takes `length` bytes. Where the bytes there are no
// well-formed UTF-8, `valid` is false and `length` covers the maximal part
// of the broken sequence, which counts as one character.
struct Utf8Step {
    std::size_t length;
    bool valid;
    char32_t code;  // the code point; 0 where not valid
};
Utf8Step NextUtf8(std::string_view text, std::size_t at);

}  // namespace qv
