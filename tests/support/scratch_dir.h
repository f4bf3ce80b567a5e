// A folder of one test's own for its files, removed afterwards. Named after
// the test and made unique, so that the same test run twice at once (the
// suites of two build folders on one machine) never shares it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace qv::test {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        namespace fs = std::filesystem;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = prefix + (info != nullptr ? info->name() : "test");
        std::random_device entropy;
        for (;;) {
            const std::uint32_t tag = entropy();
            m_path = fs::temp_directory_path() / (name + "-" + std::to_string(tag));
            std::error_code error;
            if (fs::create_directory(m_path, error)) break;
            // Taken by another run: pick again. Anything else is the test
            // machine's fault and must not go unnoticed.
            if (error) throw fs::filesystem_error("cannot make a test folder", m_path, error);
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace qv::test
