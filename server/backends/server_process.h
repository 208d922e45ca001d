#pragma once
// Handles of backend children. A backend fills a BackendLaunchSpec, creates a
// handle and gives both to the backend server base, which starts the child,
// asks whether it still runs and stops it. A handle has no lock of its own:
// its owner decides from which threads it is called.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "server/utils/process/process_platform.h"

namespace nimbo {

// How a backend child is launched; copyable. The handles read the executable,
// the arguments and the environment overrides; the server base reads the port
// and the health path.
struct BackendLaunchSpec {
    std::string executable{};
    std::vector<std::string> args{};  // in order, without the executable
    utils::EnvironmentOverrides env{};
    int32_t port = 0;
    std::string health_path = "/health";
    // The environment variable the child reads its API key from; the server
    // base sets it to a fresh key of each launch. Empty: the child takes none.
    std::string api_key_env{};
    // Files and folders a container child must be given, at the same paths;
    // empty entries stand for absent roles. A native child reads none of it.
    std::vector<std::string> extra_paths{};
};

// What becomes of a child's output: `keep` false sends it to /dev/null;
// `capture` (with keep) logs it line by line instead of the server's console.
struct ChildOutput {
    bool keep = false;
    bool capture = false;
};

// One backend child. Destroying a handle stops its child first.
class ServerProcess {
public:
    explicit ServerProcess(ChildOutput output);
    virtual ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the child; returns the host its loopback endpoint is reached on.
    // Throws std::runtime_error when the child cannot be started.
    virtual std::string start(const BackendLaunchSpec& spec) = 0;
    // Ends the child (SIGTERM to its group, SIGKILL after 5 s, reaped), or logs
    // the exit code of one that already ended; does nothing without a child.
    virtual void stop();
    // True while a child is held and alive.
    virtual bool is_running() const;
    // As is_running, but a child seen running less than a millisecond ago
    // counts as running without asking again: the routing, dispatch and entry
    // checks of one request ask the system once. Paths that look for an exit
    // (a failed exchange, the watchdog, a wait) ask is_running.
    bool seen_running() const;

    // What the child's last output lines say of a failure
    // (utils::error_lines_summary), also once it was stopped; empty when its
    // output was not captured or it said nothing.
    std::string error_summary(utils::WithoutErrorLines without) const;

    // The child's process id; 0 without one.
    uint32_t process_id() const { return handle.pid; }
    // The executable followed by its arguments, as last started.
    const std::vector<std::string>& command_line() const { return argv; }

protected:
    utils::ProcessHandle handle{};
    std::vector<std::string> argv{};
    ChildOutput output{};

private:
    void stop_child();

    std::vector<std::string> final_lines_{};  // the stopped child's last lines

    // Until when (steady clock ticks) a child seen running counts as running.
    mutable std::atomic<int64_t> running_until_{0};
};

// A program run on this machine with an argument vector, in its own process
// group, with no descriptor above stderr inherited.
class NativeProcess : public ServerProcess {
public:
    explicit NativeProcess(ChildOutput output, std::string working_dir = {});

    // Runs the launch record's executable with its arguments and environment overrides;
    // returns "127.0.0.1".
    std::string start(const BackendLaunchSpec& spec) override;
    // Stores the argument list and starts it; throws "Failed to start " + the
    // program when the platform gives no child.
    void spawn(const std::vector<std::string>& arguments, const std::string& dir,
               const utils::EnvironmentOverrides& env);

private:
    std::string working_dir;  // empty: the server's own
};

}  // namespace nimbo
