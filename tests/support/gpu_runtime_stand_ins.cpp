/*
 * Puts small fakes on disk in place of GPU tools and Python: a library file in a directory tree, a
 * shell script that prints fixed lines, and a private PATH with a scripted Python. The scripts
 * talk to the test through files: the fake SDK leaves a marker when it runs, and FakePython shares
 * a state directory that set() writes and calls() reads.
 */
#include "tests/support/gpu_runtime_stand_ins.h"

#include <fstream>

#include "tests/support/test_paths.h"

namespace nimbo::testing {

namespace fs = std::filesystem;

std::string make_tessar_root(const fs::path& root, const std::string& sub, const std::string& library) {
    fs::create_directories(root / sub);
    std::ofstream(root / sub / library).put('\0');
    return root.string();
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    {
        // The inner scope closes the stream, so the text is complete on disk before the file
        // becomes executable.
        std::ofstream out(path, std::ios::trunc);
        out << "#!/bin/sh\n" << body;
    }
    fs::permissions(path, fs::perms::owner_all);
}

void write_fake_tessar_sdk(const fs::path& dir, const std::vector<std::string>& lines, int exit_code) {
    // The marker is created before any output, so it records that the script started, whatever the
    // exit code.
    std::string body = ": > " + shell_quoted((dir / "tessar-sdk.ran").string()) + "\n";
    for (const std::string& line : lines) body += "printf '%s\\n' " + shell_quoted(line) + "\n";
    body += "exit " + std::to_string(exit_code) + "\n";
    write_script(dir / "tessar-sdk", body);
}

bool fake_tessar_sdk_ran(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / "tessar-sdk.ran", ec);
}

FakePython::FakePython() : tools_(dir_ / "tools"), state_(dir_ / "state") {
    fs::create_directories(tools_);
    fs::create_directories(state_);
    // Both names, so no real Python on the rest of the path is ever asked.
    for (const char* name : {"python", "python3"}) {
        fs::copy_file(fs::path(source_dir()) / "tests" / "support" / "fake_python.sh", tools_ / name);
        fs::permissions(tools_ / name, fs::perms::owner_all);
    }
    // The deque builds each ScopedEnv in place and never moves it. Being the last member, it is
    // destroyed before the temporary directory that PATH points into.
    env_.emplace_back("PATH", tools_.string() + ":/usr/bin:/bin");
    env_.emplace_back("NIMBO_FAKE_PYTHON_STATE", state_.string());
}

FakePython& FakePython::set(const std::string& name, const std::string& content) {
    std::ofstream(state_ / name, std::ios::trunc) << content;
    return *this;
}

std::vector<std::string> FakePython::calls() const {
    std::vector<std::string> lines;
    // Without a calls file the stream fails to open and the list stays empty.
    std::ifstream in(state_ / "calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace nimbo::testing
