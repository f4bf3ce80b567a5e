#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qv {

// Formats a firmware version (high byte major, low byte minor) as "V1.15"
// into `text`, the caller's own scratch text, and returns it.
inline std::string& FormatVersion(std::string& text, std::uint32_t version) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "V%X.%02X", static_cast<unsigned>(version >> 8) & 0xFFFFFFu,
                  static_cast<unsigned>(version & 0xFF));
    text.assign(buf);
    return text;
}

}  // namespace qv
