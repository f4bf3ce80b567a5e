#include "device/printable.h"

#include <cstdint>

namespace qv {
namespace {

constexpr char32_t kDelete = 0x7F;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;

bool IsContinuation(std::uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// The bytes a sequence that starts with `lead` has in all, and the range
// its second byte must fall in (which rules out overlong forms, surrogates
// and code points past U+10FFFF); 0 for a byte no sequence starts with.
struct Lead {
    int length;
    std::uint8_t secondLow, secondHigh;
};

Lead LeadOf(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

Utf8Step NextUtf8(std::string_view text, std::size_t at) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    if (byte < 0x80) return {1, true, byte};
    const Lead lead = LeadOf(byte);
    // The well-formed bytes from `at`: a sequence cut short or broken ends
    // where it broke.
    std::size_t end = at + 1;
    char32_t code = byte & (0xFF >> (lead.length + 1));
    for (int i = 1; i < lead.length && end < text.size(); ++i, ++end) {
        const auto next = static_cast<std::uint8_t>(text[end]);
        const bool fits =
            i == 1 ? next >= lead.secondLow && next <= lead.secondHigh : IsContinuation(next);
        if (!fits) break;
        code = code << 6 | (next & 0x3F);
    }
    const bool whole = lead.length > 0 && end - at == static_cast<std::size_t>(lead.length);
    return {end - at, whole, whole ? code : 0};
}

std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Step step = NextUtf8(text, at);
        const bool control = step.code < 0x20 || step.code == kDelete ||
                             (step.code >= kFirstC1 && step.code <= kLastC1);
        if (step.valid && !control) {
            shown.append(text.substr(at, step.length));
        } else {
            shown += kReplacedCharacter;
        }
        at += step.length;
    }
    return shown;
}

}  // namespace qv
