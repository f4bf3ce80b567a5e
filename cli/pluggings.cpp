/*
 * Keeps a station's pluggings in step with its walks of the bus. Walk refreshes or misses each
 * known plugging and marks one gone on an announced removal, or when an interface it does not know
 * turns up at the plugging's port with the plugging's serial. It then forgets those that have left
 * and were told, remembering them in m_ended, and returns what it listed that is no plugging yet.
 * An arrival only becomes a plugging through Add, so until then each later walk returns it again.
 * Add asks m_ended whether the new plugging is an ended unit back after its restart, and uses up
 * that entry.
 */
#include "cli/pluggings.h"

#include <algorithm>
#include <cctype>

namespace qv::cli {
namespace {

bool SamePlugging(const HidInterfaceInfo& a, const HidInterfaceInfo& b) {
    // A bus that cannot tell pluggings apart names each by its node only.
    return a.path == b.path && a.instance == b.instance;
}

// Windows announces its interface paths in lower case; hidraw's are.
bool SameNode(const std::string& a, const std::string& b) {
    // The four-iterator std::equal returns false when the lengths differ, so only paths of the
    // same length compare, byte by byte, ignoring case.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

Pluggings::Walked Pluggings::Walk(std::vector<HidInterfaceInfo> listed,
                                  const std::vector<std::string>& removed, Clock::time_point now) {
    // Interfaces with no instance are dropped first, so they neither keep a plugging listed nor
    // count as an arrival.
    std::erase_if(listed, [](const HidInterfaceInfo& info) { return info.instance.empty(); });
    for (Plugging& plugging : m_pluggings) {
        if (std::any_of(listed.begin(), listed.end(), [&](const HidInterfaceInfo& info) {
                return SamePlugging(info, plugging.info);
            })) {
            plugging.lastSeen = now;
            plugging.missedWalks = 0;
            continue;
        }
        // missedWalks grows by one for each walk in a row that misses the plugging; any walk that
        // lists it resets the count to 0.
        ++plugging.missedWalks;
        if (std::any_of(removed.begin(), removed.end(), [&](const std::string& node) {
                return SameNode(node, plugging.info.path);
            })) {
            plugging.gone = true;
        }
        // Both port and serial must be known. Without them, a new interface cannot be told to be
        // this plugging's unit back on the bus.
        if (!plugging.info.port.empty() && !plugging.info.serial.empty() &&
            std::any_of(listed.begin(), listed.end(), [&](const HidInterfaceInfo& info) {
                return info.port == plugging.info.port && info.serial == plugging.info.serial &&
                       !Known(info);
            })) {
            plugging.gone = true;
        }
    }
    Walked walked;
    for (auto it = m_pluggings.begin(); it != m_pluggings.end();) {
        // A plugging that has left but is not told yet is kept, so its result can still be told;
        // it is forgotten on the first walk after it is told.
        if (it->told && it->Left()) {
            // Remembered before erasing, while `*it` is still valid; erasing from the std::list
            // leaves the other iterators valid.
            Remember(*it, now);
            walked.left.push_back(it->info.path);
            it = m_pluggings.erase(it);
        } else {
            ++it;
        }
    }
    for (const HidInterfaceInfo& info : listed) {
        // Guards against the same interface listed twice in one walk being returned as two
        // arrivals.
        const bool twice =
            std::any_of(walked.arrived.begin(), walked.arrived.end(),
                        [&](const HidInterfaceInfo& other) { return SamePlugging(info, other); });
        if (!Known(info) && !twice) walked.arrived.push_back(info);
    }
    return walked;
}

Plugging& Pluggings::Add(const HidInterfaceInfo& info, Clock::time_point now) {
    // The new plugging goes into a std::list, so the returned reference stays valid as other
    // pluggings are added or erased.
    Plugging& plugging = m_pluggings.emplace_back();
    plugging.info = info;
    plugging.arrived = now;
    plugging.lastSeen = now;
    // Looking the unit up consumes its m_ended entry, so only one arrival is taken as that unit
    // back.
    plugging.backAfterRestart = BackAfterRestart(info, now);
    return plugging;
}

std::size_t Pluggings::Active() const {
    return static_cast<std::size_t>(std::count_if(m_pluggings.begin(), m_pluggings.end(),
                                                  [](const Plugging& p) { return !p.told; }));
}

bool Pluggings::Known(const HidInterfaceInfo& info) const {
    return std::any_of(m_pluggings.begin(), m_pluggings.end(),
                       [&](const Plugging& p) { return SamePlugging(info, p.info); });
}

void Pluggings::Remember(const Plugging& plugging, Clock::time_point now) {
    std::erase_if(m_ended, [&](const Ended& e) {
        // Entries older than kRestartSettleMs are pruned, and so is any earlier entry for this
        // port and serial, so each pair has at most one entry.
        return now - e.lastSeen > kRestartSettleMs ||
               (e.port == plugging.info.port && e.serial == plugging.info.serial);
    });
    // Without both, nothing tells the same unit at the same port.
    if (plugging.info.port.empty() || plugging.info.serial.empty()) return;
    m_ended.push_back({plugging.info.port, plugging.info.serial, plugging.lastSeen});
}

// m_ended never holds an empty port or serial, so an interface missing either is never taken as
// back after a restart.
bool Pluggings::BackAfterRestart(const HidInterfaceInfo& info, Clock::time_point now) {
    const auto it = std::find_if(m_ended.begin(), m_ended.end(), [&](const Ended& e) {
        return e.port == info.port && e.serial == info.serial &&
               now - e.lastSeen <= kRestartSettleMs;
    });
    if (it == m_ended.end()) return false;
    m_ended.erase(it);
    return true;
}

}  // namespace qv::cli
