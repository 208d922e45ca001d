#pragma once
// Stand-ins for the GPU platform runtime's outside things, which these
// machines do not have: a Tessar runtime tree holding a Vexa library file, the
// Tessar SDK's command-line tool as a script printing given lines, and Python
// with venv and pip (fake_python.sh) printing pip's lines.

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_temp_dir.h"

namespace nimbo::testing {

// <root>/<sub>/<library> (an empty file); returns the root.
std::string make_tessar_root(const std::filesystem::path& root, const std::string& sub, const std::string& library);

// <dir>/tessar-sdk: prints `lines` and exits with `exit_code`; each run leaves <dir>/tessar-sdk.ran.
void write_fake_tessar_sdk(const std::filesystem::path& dir, const std::vector<std::string>& lines, int exit_code);
bool fake_tessar_sdk_ran(const std::filesystem::path& dir);

// The text single-quoted for a shell script.
std::string shell_quoted(const std::string& text);

// Writes an executable script file.
void write_script(const std::filesystem::path& path, const std::string& body);

// tests/support/fake_python.sh as "python" on a PATH of its own (with /usr/bin
// and /bin) and its state directory, for the scope of the object.
class FakePython {
public:
    FakePython();
    FakePython(const FakePython&) = delete;
    FakePython& operator=(const FakePython&) = delete;

    // Writes one state file (see fake_python.sh): "install_exit", "install_lines" ...
    FakePython& set(const std::string& name, const std::string& content = "");
    // The recorded calls, one line each ("install --isolated ...").
    std::vector<std::string> calls() const;
    const std::filesystem::path& tools() const { return tools_; }
    std::string state() const { return state_.string(); }

private:
    ScopedTempDir dir_;
    std::filesystem::path tools_;
    std::filesystem::path state_;
    std::deque<ScopedEnv> env_;
};

}  // namespace nimbo::testing
