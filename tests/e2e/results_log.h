// The station's results log as the tests read it: one JSON object a line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cli_program.h"

namespace qv::e2e {

// Every line of the log, each a whole JSON object: a torn line (also a
// last one) is a failure, never skipped, for the program must leave none.
// `whileWritten`: the program may be writing its last line right now, so
// a line not ended yet is not looked at. A line equal to `planted` (a torn
// line the test left there itself, as an earlier run would) is counted in
// `plantedSeen`, not read.
inline std::vector<nlohmann::json> ReadResultsLog(const std::string& path,
                                                  bool whileWritten = false,
                                                  const std::string& planted = {},
                                                  int* plantedSeen = nullptr) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!whileWritten && !text.empty() && text.back() != '\n') {
        ADD_FAILURE() << "the log's last line is torn: " << text.substr(text.rfind('\n') + 1);
    }
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) {
        if (!planted.empty() && line == planted) {
            if (plantedSeen != nullptr) ++*plantedSeen;
            continue;
        }
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            if (!whileWritten) ADD_FAILURE() << "a torn line in the log: " << line;
            continue;
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// Until the log holds `count` results, bounded by the program's own timeout.
inline bool AwaitResultsLog(const std::string& path, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + Program::kTimeout;
    while (ReadResultsLog(path, true).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qv::e2e
