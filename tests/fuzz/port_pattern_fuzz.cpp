// The USB port path found in a sysfs path, and a --port pattern matched
// against a port: for any text, what they find keeps their rules.
#include <string>

#include "device/port_path.h"
#include "tests/fuzz/fuzz_target.h"

namespace qv::fuzz {
namespace {

// A non-empty run of digits.
bool Number(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A bus number, a dash, then port numbers joined by dots.
bool LooksLikeAPort(const std::string& port) {
    const std::size_t dash = port.find('-');
    if (dash == std::string::npos || !Number(port.substr(0, dash))) return false;
    std::size_t from = dash + 1;
    for (std::size_t dot; (dot = port.find('.', from)) != std::string::npos; from = dot + 1) {
        if (!Number(port.substr(from, dot - from))) return false;
    }
    return Number(port.substr(from));
}

}  // namespace

QV_FUZZ_TARGET(PortPattern) {
    // The input is a pattern, a NUL and a port (or a sysfs path).
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = text.find('\0');
    const std::string pattern = text.substr(0, nul);
    const std::string port = nul == std::string::npos ? std::string() : text.substr(nul + 1);

    const bool matches = PortMatches(pattern, port);
    // What the command line takes is shaped as what a bus names.
    if (IsPortPattern(pattern) && pattern.compare(0, 6, "Port_#") != 0) {
        const bool ofHub = pattern.size() > 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0;
        QV_FUZZ_CHECK(LooksLikeAPort(ofHub ? pattern.substr(0, pattern.size() - 2) : pattern));
    }
    QV_FUZZ_CHECK(!matches || !port.empty());
    const bool below = pattern.size() > 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0;
    if (!below) QV_FUZZ_CHECK(matches == (!port.empty() && pattern == port));
    // A hub's pattern never takes the hub itself.
    if (below) QV_FUZZ_CHECK(!PortMatches(pattern, pattern.substr(0, pattern.size() - 2)));

    for (const std::string& path : {pattern, port}) {
        const std::string found = PortPathIn(path);
        if (found.empty()) continue;
        // One whole component of the path, shaped as a port path.
        QV_FUZZ_CHECK(LooksLikeAPort(found));
        QV_FUZZ_CHECK(("/" + path + "/").find("/" + found + "/") != std::string::npos);
        // The port names itself and the ports below it, not its hub.
        QV_FUZZ_CHECK(PortMatches(found, found));
        QV_FUZZ_CHECK(PortMatches(found + ".*", found + ".1"));
        QV_FUZZ_CHECK(!PortMatches(found + ".*", found));
        QV_FUZZ_CHECK(!PortMatches(found + ".*", found + "1.1"));
        // The command line takes every port a bus names, and its hub's pattern.
        if (found.size() + 2 <= kMostPortPatternChars) {
            QV_FUZZ_CHECK(IsPortPattern(found) && IsPortPattern(found + ".*"));
        }
    }
    return 0;
}

}  // namespace qv::fuzz
