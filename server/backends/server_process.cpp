/*
 * Starts a backend program, watches it and ends it through one process handle. start puts the
 * executable before its arguments and spawn keeps that vector and the new handle; stop and the
 * destructor share stop_child, which clears the handle, so a repeated stop has no child to act on.
 * The last output lines are saved on the way, and error_summary can still use them afterwards.
 */
#include "server/backends/server_process.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "server/utils/log/log.h"
#include "server/utils/process/process_manager.h"

namespace nimbo {

namespace pm = utils::ProcessManager;

ServerProcess::ServerProcess(ChildOutput child_output) : output(child_output) {}

// The base stop, never an override: a derived part is already gone here.
ServerProcess::~ServerProcess() { stop_child(); }

void ServerProcess::stop() { stop_child(); }

void ServerProcess::stop_child() {
    // Drops the cached answer before the child is ended, so that seen_running asks the system
    // again.
    running_until_.store(0, std::memory_order_relaxed);
    if (!handle.handle) return;
    const std::string program = argv.empty() ? std::string() : argv.front();
    if (pm::is_running(handle)) {
        LOG_INFO("ServerProcess") << "Stopping " << program << " (PID " << handle.pid << ")";
        pm::stop_process(handle);
    } else {
        // A child that ended by itself is still reaped, which collects its exit code for the log.
        const int code = pm::reap(handle);
        LOG_ERROR("ServerProcess") << program << " (PID " << handle.pid << ") had exited with code " << code;
    }
    // Read after the stop, which let the readers take the child's last words.
    final_lines_ = pm::recent_output(handle);
    // Cleared last, because reading the recent output above still needs the handle.
    handle = {};
}

std::string ServerProcess::error_summary(utils::WithoutErrorLines without) const {
    return utils::error_lines_summary(handle.handle ? pm::recent_output(handle) : final_lines_, without);
}

bool ServerProcess::is_running() const { return handle.handle && pm::is_running(handle); }

bool ServerProcess::seen_running() const {
    constexpr std::chrono::steady_clock::duration kReuse = std::chrono::milliseconds(1);
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now < running_until_.load(std::memory_order_relaxed)) return true;
    const bool running = is_running();
    // Only a positive answer is kept, for 1 ms from `now`; a dead child stores 0 and is asked
    // about each time. Relaxed order is enough because the value guards no other data.
    running_until_.store(running ? now + kReuse.count() : 0, std::memory_order_relaxed);
    return running;
}

NativeProcess::NativeProcess(ChildOutput child_output, std::string dir)
    : ServerProcess(child_output), working_dir(std::move(dir)) {}

std::string NativeProcess::start(const BackendLaunchSpec& spec) {
    std::vector<std::string> arguments{spec.executable};
    arguments.insert(arguments.end(), spec.args.begin(), spec.args.end());
    spawn(arguments, working_dir, spec.env);
    return "127.0.0.1";
}

void NativeProcess::spawn(const std::vector<std::string>& arguments, const std::string& dir,
                          const utils::EnvironmentOverrides& env) {
    if (arguments.empty()) throw std::runtime_error("Failed to start : no program");
    argv = arguments;
    // The platform call takes the program and its arguments separately. The empty check above is
    // what makes begin() + 1 valid.
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    handle = pm::start_process(
        argv.front(), rest,
        {.working_dir = dir, .show_output = output.keep, .filter_output = output.capture, .env = env});
    if (!handle.handle) throw std::runtime_error("Failed to start " + argv.front());
    LOG_INFO("ServerProcess") << "Started " << argv.front() << " (PID " << handle.pid << ")";
}

}  // namespace nimbo
