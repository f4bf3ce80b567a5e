// The station's bookkeeping of its pluggings, walk by walk: when a plugging
// has left, and when one that arrives is an ended plugging back after its
// unit restarted.
#include "cli/pluggings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

using namespace std::chrono_literals;

HidInterfaceInfo Info(const std::string& path, const std::string& instance = "",
                      const std::string& port = "", const std::string& serial = "") {
    HidInterfaceInfo info;
    info.path = path;
    info.instance = instance;
    info.port = port;
    info.serial = serial;
    return info;
}

// The interfaces a walk may list, by letter.
HidInterfaceInfo Interface(char letter) {
    switch (letter) {
        case 'A':  // a unit at port 1-1.2 with serial QV2
            return Info("/dev/hidraw2", "2:1", "1-1.2", "QV2");
        case 'R':  // A after its restart: at its port, with its serial, at another node
            return Info("/dev/hidraw5", "5:1", "1-1.2", "QV2");
        case 'S':  // another unit at A's port
            return Info("/dev/hidraw5", "5:1", "1-1.2", "QV9");
        case 'N':  // A's node while its identity cannot be read
            return Info("/dev/hidraw2");
        case 'P':  // a unit without a serial
            return Info("/dev/hidraw3", "3:1", "1-1.3");
        case 'Q':  // another without a serial, at P's port
            return Info("/dev/hidraw6", "6:1", "1-1.3");
        case 'W':  // a Windows interface, listed in upper case
            return Info(R"(\\?\HID#VID_0079&PID_1836#7&2A&0&0000#{4D1E55B2})", "w1",
                        "Port_#0002.Hub_#0003", "QV7");
    }
    ADD_FAILURE() << letter;
    return {};
}

char Letter(const HidInterfaceInfo& info) {
    for (const char c : std::string("ARSNPQW")) {
        const HidInterfaceInfo known = Interface(c);
        if (known.path == info.path && known.instance == info.instance &&
            known.serial == info.serial) {
            return c;
        }
    }
    return '?';
}

struct Walk {
    const char* listed;                                // letters
    std::vector<std::string> removed = {};             // nodes announced removed before it
    std::chrono::milliseconds after = kStationWalkMs;  // since the walk before
};

// Each walk's word: "-X" for a plugging forgotten, "+X" for one that
// arrived, "+X*" for one back after its restart, "." for neither.
std::string Walked(const std::vector<Walk>& walks, std::size_t toldFrom) {
    Pluggings pluggings;
    auto now = std::chrono::steady_clock::time_point(1000s);
    std::map<std::string, char> at;  // the letter of the plugging at each node
    std::string seen;
    for (std::size_t i = 0; i < walks.size(); ++i) {
        now += walks[i].after;
        std::vector<HidInterfaceInfo> listed;
        for (const char* c = walks[i].listed; *c; ++c) listed.push_back(Interface(*c));
        const Pluggings::Walked walked = pluggings.Walk(listed, walks[i].removed, now);
        std::string word;
        for (const std::string& node : walked.left) word += std::string("-") + at[node];
        for (const HidInterfaceInfo& info : walked.arrived) {
            const Plugging& plugging = pluggings.Add(info, now);
            at[info.path] = Letter(info);
            word += std::string("+") + Letter(info) + (plugging.backAfterRestart ? "*" : "");
        }
        // Its result is told once it has one: from walk `toldFrom` on.
        if (i >= toldFrom) {
            for (Plugging& plugging : pluggings) plugging.told = true;
        }
        seen += (seen.empty() ? "" : " ") + (word.empty() ? "." : word);
    }
    return seen;
}

TEST(Pluggings, LeaveByARemovalAnotherAtTheirPortOrMissedWalksAndComeBackAfterARestart) {
    struct Case {
        const char* what;
        std::vector<Walk> walks;
        const char* seen;
        std::size_t toldFrom = 0;
    };
    const std::vector<Case> cases = {
        {"a walk that misses it now and then is no end",
         {{"A"}, {""}, {"A"}, {""}, {"A"}},
         "+A . . . ."},
        {"two walks in a row that miss it are its end", {{"A"}, {""}, {""}}, "+A . -A"},
        {"a removal announced is its end at once", {{"A"}, {"", {"/dev/hidraw2"}}}, "+A -A"},
        {"a removal announced in another case",
         {{"W"}, {"", {R"(\\?\hid#vid_0079&pid_1836#7&2a&0&0000#{4d1e55b2})"}}},
         "+W -W"},
        {"another node's removal is not its end", {{"A"}, {"", {"/dev/hidraw9"}}}, "+A ."},
        {"a removal announced while it is listed is not its end",
         {{"A"}, {"A", {"/dev/hidraw2"}}},
         "+A ."},
        // It restarted at another node faster than the walks could miss it.
        {"another plugging at its port with its serial is its end at once",
         {{"A"}, {"R"}},
         "+A -A+R*"},
        {"one whose result is not told yet stays however long it is away",
         {{"A"}, {""}, {""}, {""}, {""}},
         "+A . . . -A",
         3},
        {"back at its port just within the settle time",
         {{"A"}, {""}, {""}, {"R", {}, kRestartSettleMs - 2 * kStationWalkMs}},
         "+A . -A +R*"},
        {"back at its port just past the settle time",
         {{"A"}, {""}, {""}, {"R", {}, kRestartSettleMs - 2 * kStationWalkMs + 1ms}},
         "+A . -A +R"},
        {"another serial at its port is another unit", {{"A"}, {""}, {""}, {"S"}}, "+A . -A +S"},
        {"without a serial nothing tells the same unit", {{"P"}, {""}, {""}, {"Q"}}, "+P . -P +Q"},
        {"back again after its second restart", {{"A"}, {"R"}, {"A"}}, "+A -A+R* -R+A*"},
        {"an interface whose identity cannot be read is no plugging",
         {{"N"}, {"N"}, {"A"}},
         ". . +A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Walked(c.walks, c.toldFrom), c.seen) << c.what;
    }
}

}  // namespace
}  // namespace qv::cli
