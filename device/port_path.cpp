/*
 * Recognises and matches USB port locations. IsPortPath accepts the Linux form: bus number, dash,
 * dot-joined port numbers. IsWindowsLocation accepts the Port_#…Hub_# form. IsPortPattern accepts
 * either, or a Linux path ending in ".*" for anything below that hub; PortMatches applies such a
 * pattern to a port, and PortPathIn takes the port name out of a sysfs device path.
 */
#include "device/port_path.h"

#include <cctype>
#include <cstddef>
#include <string_view>

namespace qv {
namespace {

bool AllDigits(const std::string& text, std::size_t from, std::size_t to) {
    // An empty run is not a number, so "1-" and "1-3..2" fail.
    if (from >= to) return false;
    for (std::size_t i = from; i < to; ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

// "1-3.2": a bus number, a dash, then port numbers joined by dots. The
// interfaces below it ("1-3.2:1.0") and the root hubs ("usb1") are not.
bool IsPortPath(const std::string& name) {
    const std::size_t dash = name.find('-');
    // "usb1" has no dash and fails here.
    if (dash == std::string::npos || !AllDigits(name, 0, dash)) return false;
    std::size_t from = dash + 1;
    for (;;) {
        const std::size_t dot = name.find('.', from);
        const std::size_t to = dot == std::string::npos ? name.size() : dot;
        // For "1-3.2" the runs "3" and "2" pass; for "1-3.2:1.0" the run "2:1" fails.
        if (!AllDigits(name, from, to)) return false;
        if (dot == std::string::npos) return true;
        from = dot + 1;
    }
}

// "Port_#0002.Hub_#0003", as Windows' hub drivers name where a device sits.
bool IsWindowsLocation(const std::string& name) {
    constexpr std::string_view kPort = "Port_#";
    constexpr std::string_view kHub = ".Hub_#";
    const std::size_t hub = name.find(kHub);
    return name.compare(0, kPort.size(), kPort) == 0 && hub != std::string::npos &&
           AllDigits(name, kPort.size(), hub) && AllDigits(name, hub + kHub.size(), name.size());
}

}  // namespace

bool IsPortPattern(const std::string& pattern) {
    // Length is capped before any parsing.
    if (pattern.size() > kMostPortPatternChars) return false;
    constexpr std::string_view kBelow = ".*";
    if (pattern.size() > kBelow.size() &&
        pattern.compare(pattern.size() - kBelow.size(), kBelow.size(), kBelow) == 0) {
        // "1-3.*" is checked as "1-3"; a Windows location takes no ".*" suffix.
        return IsPortPath(pattern.substr(0, pattern.size() - kBelow.size()));
    }
    return IsPortPath(pattern) || IsWindowsLocation(pattern);
}

bool PortMatches(const std::string& pattern, const std::string& port) {
    // An empty port matches nothing, not even an empty pattern.
    if (port.empty() || pattern.empty()) return false;
    constexpr std::size_t kBelowSize = 2;  // ".*"
    if (pattern.size() > kBelowSize &&
        pattern.compare(pattern.size() - kBelowSize, kBelowSize, ".*") == 0) {
        const std::string hub = pattern.substr(0, pattern.size() - 1);  // keeps the dot
        // With pattern "1-3.*" the prefix is "1-3.": "1-3.2" and "1-3.2.4" match, while "1-3" and
        // "1-30" do not.
        return port.size() > hub.size() && port.compare(0, hub.size(), hub) == 0;
    }
    return port == pattern;
}

std::string PortPathIn(const std::string& sysfsPath) {
    // Walks path components from the end, so the deepest port wins: in
    // ".../usb1/1-3/1-3.2/1-3.2:1.0/..." the result is "1-3.2", not "1-3".
    std::size_t end = sysfsPath.size();
    while (end > 0) {
        const std::size_t slash = sysfsPath.rfind('/', end - 1);
        const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        const std::string name = sysfsPath.substr(begin, end - begin);
        if (IsPortPath(name)) return name;
        // With no slash left the first component has just been checked; an empty path or one
        // without a port gives "".
        if (slash == std::string::npos) break;
        end = slash;
    }
    return {};
}

}  // namespace qv
