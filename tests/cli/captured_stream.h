// A stream a report writes to, read back as text.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace qv::cli {

// Owns a temporary file from std::tmpfile and closes it on destruction; copies are deleted because
// two of them would close the same FILE.
class Captured {
public:
    Captured() : m_file(std::tmpfile()) {}
    ~Captured() { std::fclose(m_file); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::FILE* File() { return m_file; }
    // Flushes and reads the whole file from its start, then seeks back to the end so later writes
    // append and Text can be called again.
    std::string Text() {
        std::fflush(m_file);
        std::rewind(m_file);
        std::string text;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, m_file)) text.append(buf, n);
        std::fseek(m_file, 0, SEEK_END);
        return text;
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::istringstream in(Text());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::FILE* m_file;
};

}  // namespace qv::cli
