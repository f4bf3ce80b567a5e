// Text from outside the program, made to take over a terminal, and a check
// that output shows it as text only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qv::cli::test {

// A clear screen, a window title ended by BEL, CSI as C1 (U+009B) with a
// colour, DEL, and bytes that are no UTF-8: an overlong '/', a surrogate and
// a sequence cut short.
inline const std::string kHostileText =
    "SN\x1b[2J\x1b]0;owned\x07\xc2\x9b"
    "31m\x7f\xc0\xaf\xed\xa0\x80\xe2\x82";
// Its part that is UTF-8, which JSON can carry.
inline const std::string kHostileUtf8 =
    "SN\x1b[2J\x1b]0;owned\x07\xc2\x9b"
    "31m\x7f";

// Success when `text` holds printable ASCII and line ends only: all the
// program's own text is that, and so is foreign text once replaced.
inline ::testing::AssertionResult OnlyText(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\r' || (byte >= 0x20 && byte < 0x7F)) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", byte);
        return ::testing::AssertionFailure() << "byte " << hex << " at " << i << " of:\n" << text;
    }
    return ::testing::AssertionSuccess();
}

// `text` without the escape sequences the program itself draws with: the
// cursor up over its lines, a line cleared, a colour.
inline std::string WithoutOwnMoves(std::string text) {
    for (std::size_t at = text.find("\x1b["); at != std::string::npos;
         at = text.find("\x1b[", at)) {
        std::size_t end = at + 2;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end < text.size() &&
            (text[end] == 'A' || text[end] == 'J' || text[end] == 'K' || text[end] == 'm')) {
            text.erase(at, end + 1 - at);
        } else {
            at += 2;
        }
    }
    return text;
}

}  // namespace qv::cli::test
