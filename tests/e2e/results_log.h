// The station's results log as the tests read it: one JSON object a line.
#pragma once

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_program.h"

namespace qv::e2e {

inline std::vector<nlohmann::json> ReadResultsLog(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // A line cut short by a kill is no result: the next start appends
        // after it.
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
    }
    return lines;
}

// Until the log holds `count` results, bounded by the program's own timeout.
inline bool AwaitResultsLog(const std::string& path, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
    while (ReadResultsLog(path).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qv::e2e
