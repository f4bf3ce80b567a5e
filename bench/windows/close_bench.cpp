// How promptly the window program ends when its user closes it, state by
// state, seen from another process as close_test sees it: WM_CLOSE, then the
// window hidden, destroyed, and the process ended. Prints the median and the
// worst of each over the rounds, in milliseconds.
//
//   close_bench.exe CLOSE_TARGET [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/windows/close_timing.h"

namespace {

using qv::test::CloseState;
using qv::test::CloseTimes;

double Ms(std::chrono::microseconds t) {
    return static_cast<double>(t.count()) / 1000.0;
}

void Report(const char* what, std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    std::printf("  %-10s median %8.1f ms   worst %8.1f ms\n", what, figures[figures.size() / 2],
                figures.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: close_bench CLOSE_TARGET [--rounds N]\n");
        return 2;
    }
    const std::string program = argv[1];
    int rounds = 10;
    if (argc >= 4 && std::strcmp(argv[2], "--rounds") == 0)
        rounds = std::max(1, std::atoi(argv[3]));
    for (const CloseState state : {CloseState::kSearching, CloseState::kAttached,
                                   CloseState::kAfterUpdateAndAbout, CloseState::kHung}) {
        std::vector<double> hidden, destroyed, ended;
        for (int round = 0; round < rounds; ++round) {
            std::string failure;
            const auto times =
                qv::test::MeasureClose(program, state, std::chrono::seconds(30), failure);
            if (!times) {
                std::printf("%s: round %d failed: %s\n", qv::test::NameOf(state), round,
                            failure.c_str());
                continue;
            }
            hidden.push_back(Ms(times->hidden));
            destroyed.push_back(Ms(times->destroyed));
            ended.push_back(Ms(times->ended));
        }
        std::printf("%s (%zu rounds)\n", qv::test::NameOf(state), ended.size());
        if (ended.empty()) continue;
        Report("hidden", hidden);
        Report("destroyed", destroyed);
        Report("ended", ended);
    }
    return 0;
}
