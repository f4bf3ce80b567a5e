// Every case kept in the fuzz targets' corpora (the crashes found among
// them) played through its target in the ordinary test suite, so that what
// a fuzzer once found stays fixed in every build, sanitized or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/fuzz_target.h"

namespace qv::fuzz {
namespace {

TEST(FuzzKeptCases, EveryCaseOfEveryCorpusPlaysThroughItsTarget) {
    const struct {
        const char* corpus;
        int (*target)(const std::uint8_t*, std::size_t);
    } targets[] = {
        {"recording_reader", RecordingReader}, {"replayed_run", ReplayedRun},
        {"port_pattern", PortPattern},         {"command_line", CommandLine},
        {"link_answer", LinkAnswer},
    };
    for (const auto& t : targets) {
        const std::filesystem::path dir = std::filesystem::path(QV_FUZZ_CORPUS_DIR) / t.corpus;
        std::size_t cases = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            SCOPED_TRACE(entry.path().string());
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(file), {}};
            EXPECT_EQ(t.target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      0);
            ++cases;
        }
        EXPECT_GT(cases, 0u) << dir << " holds no case";
    }
}

}  // namespace
}  // namespace qv::fuzz
