#pragma once
// Whole-file reads and writes for setting up and checking test files.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nimbo::testing {

// Writes `text` as the whole file, making missing parent directories first.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace nimbo::testing
