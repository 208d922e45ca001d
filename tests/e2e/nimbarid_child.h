#pragma once
// One real nimbarid child for the end-to-end tests: its own environment
// (private home, cache and temporary directories, closed model-hub ports),
// its output in files of a private directory, killed with the object.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_paths.h"

extern char** environ;

namespace nimbo::testing {

// What the child's descriptors 0, 1 and 2 are: kOwn is the null device for
// input and the private files for output, kClosed leaves one closed, any
// other value is a descriptor of the test's that the child gets.
struct StandardStreams {
    static constexpr int kOwn = -2;
    static constexpr int kClosed = -1;
    int in = kOwn;
    int out = kOwn;
    int err = kOwn;
};

// The sanitizer's allocator gives freed memory back at once, as the C library's does with large blocks, so
// that the resident set shows what the server keeps (an extra_env for Nimbarid).
inline const std::map<std::string, std::string> kFreedMemoryReturned = {
    {"ASAN_OPTIONS", "detect_leaks=1:exitcode=23:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}};

// One nimbarid child with its output in files of a private directory.
class Nimbarid {
public:
    Nimbarid(const ScopedTempDir& dir, std::vector<std::string> args, std::map<std::string, std::string> extra_env = {},
             const std::string& name = "run", const std::string& program = nimbo::testing::nimbarid_path(),
             StandardStreams streams = {})
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env.erase("NIMBARI_API_KEY");
        env.erase("NIMBARI_ADMIN_API_KEY");
        env.erase("NIMBARI_ALLOWED_ORIGINS");
        env.erase("NIMBARI_CACHE_DIR");
        env["HOME"] = dir.str();
        env["TMPDIR"] = dir.str();
        env["XDG_CACHE_HOME"] = (dir / "xdg-cache").string();
        env["XDG_CONFIG_HOME"] = (dir / "xdg-config").string();
        // Model hubs, should anything probe them, are closed loopback ports.
        env["HF_ENDPOINT"] = "http://127.0.0.1:9";
        env["MODELSCOPE_ENDPOINT"] = "http://127.0.0.1:9";
        env["ASAN_OPTIONS"] = "detect_leaks=1:exitcode=23";
        for (const auto& [k, v] : extra_env) env[k] = v;
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);

        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const auto place = [&](int target, int given, const char* own, int flags) {
            if (given == StandardStreams::kOwn) {
                posix_spawn_file_actions_addopen(&actions, target, own, flags, 0600);
            } else if (given == StandardStreams::kClosed) {
                posix_spawn_file_actions_addclose(&actions, target);
            } else {
                posix_spawn_file_actions_adddup2(&actions, given, target);
            }
        };
        place(0, streams.in, "/dev/null", O_RDONLY);
        place(1, streams.out, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        place(2, streams.err, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }

    ~Nimbarid() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, waiting at most the given time.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        if (exit_code_) return exit_code_;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_code_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (out().find(text) != std::string::npos) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return out().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void signal(int number) { ::kill(pid_, number); }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace nimbo::testing
