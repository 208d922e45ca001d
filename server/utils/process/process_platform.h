#pragma once
// Child processes: the abstract platform service, its shared records and the
// small helpers that every implementation uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbo::log {
enum class Severity : int;
}  // namespace nimbo::log

namespace nimbo::utils {

class ChildProcess;

// The holder of a ProcessHandle owns the child. Copies share one child state;
// stop, kill and a successful reap close it, after which the record must not
// be used for that child again.
struct ProcessHandle {
    std::shared_ptr<ChildProcess> handle;  // null when there is no child
    uint32_t pid = 0;
};

struct CommandResult {
    int exit_code = -1;
    std::string output;  // each captured line followed by "\n"
};

// Ordered (name, value) pairs; empty means the child inherits the server's
// environment unchanged.
using EnvironmentOverrides = std::vector<std::pair<std::string, std::string>>;

// Receives one output line; returns false to stop the child.
using LineCallback = std::function<bool(const std::string&)>;

// How spawn starts a long-running child.
struct SpawnOptions {
    std::string working_dir{};  // empty: the server's own
    // False: nothing of standard output and error is shown (they go to
    // /dev/null unless filter_output reads them).
    bool show_output = false;
    // Standard output and error are read by the server, which keeps their
    // last lines (recent_output) and, with show_output, logs each line
    // instead of writing to the server's console.
    bool filter_output = false;
    EnvironmentOverrides env{};
};

// How run_command runs a program to its end.
struct CommandOptions {
    std::string working_dir{};    // empty: the server's own
    int timeout_seconds = 0;      // 0 or less: no limit
    bool merge_stderr = false;    // standard error to the callback too, else to the server's own
    bool discard_stderr = false;  // without merge_stderr: standard error to /dev/null
    EnvironmentOverrides env{};
    // Asked every 10 ms while the child runs; true stops it as a time-out does,
    // so a silent child can be stopped too. May be empty.
    std::function<bool()> stop{};
};

// Exit codes follow POSIX: the status passed to exit(), or 128 plus the
// signal number for a child that a signal ended.
class ProcessPlatform {
public:
    virtual ~ProcessPlatform() = default;

    virtual ProcessHandle spawn(const std::string& executable, const std::vector<std::string>& args,
                                const SpawnOptions& options) = 0;
    // SIGTERM to the child's process group, SIGKILL after 5 s, then reaped.
    virtual void stop(const ProcessHandle& process) = 0;
    virtual bool is_running(const ProcessHandle& process) = 0;
    // The last lines (about 40) a filter_output child wrote, oldest first;
    // kept after it ended until its handle goes. Empty for other children.
    virtual std::vector<std::string> recent_output(const ProcessHandle& process) = 0;
    // -1 for no child or a child still running.
    virtual int exit_code(const ProcessHandle& process) = 0;
    // seconds < 0: no limit; 0: a poll. -1 on time-out.
    virtual int wait_for_exit(const ProcessHandle& process, int seconds) = 0;
    // SIGKILL to the group, then reaped.
    virtual void kill(const ProcessHandle& process) = 0;
    // -1 while the child runs (the handle stays usable); else its code once,
    // after SIGKILL to what is left of its group.
    virtual int reap(const ProcessHandle& process) = 0;
    // SIGKILL to the group; the handle stays open.
    virtual void terminate(const ProcessHandle& process) = 0;
    // The child's exit code; -1 when the time ran out or the callback said
    // stop (the child's group is killed then). Throws when the child cannot
    // be started.
    virtual int run_command(const std::string& executable, const std::vector<std::string>& args,
                            const LineCallback& on_line, const CommandOptions& options) = 0;
    // A loopback port that bound just now and is not reserved by another
    // caller; it stays reserved until release_port. -1 when none of the
    // thousand from first_port is free; throws std::system_error when no
    // descriptor is left to try one.
    virtual int find_free_port(int first_port) = 0;
    // Runs fixed text of the program's own through /bin/sh -c. Never pass
    // request data here.
    virtual int run_shell(const std::string& command, std::string& output, int timeout_seconds) = 0;
};

std::unique_ptr<ProcessPlatform> make_process_platform();

// Gives a port handed out by find_free_port back once its child has stopped.
void release_port(int port);

// Records, until release_port, that the child `pid` (the leader of its own
// process group) holds a port of find_free_port, so that a later start can
// end it should this server die without stopping it.
void note_port_holder(int port, uint32_t pid);

// Ends the children that servers which have since died left holding their
// ports (as note_port_holder recorded them) and clears those records; records
// of a live server, and of processes that are gone or whose pid now names
// another process, are left alone. Returns how many children it ended.
int end_orphaned_port_holders();

// A line of a child's output that says nothing: its health polls, an idle note.
bool is_process_noise(std::string_view line);

// How a line of a child's output is logged: Error when it says "error" in
// any case, else Info.
log::Severity process_line_severity(std::string_view line);

// One line of a child's output to the log, with health-poll noise dropped.
// True when it waits for the caller's log::flush(); an error line goes out
// at once.
bool log_process_line(std::string_view line);

// What error_lines_summary gives of output in which no line reads as an error.
enum class WithoutErrorLines : std::uint8_t {
    LastLines,  // its non-blank lines: a child that ended at its start says why in them
    Nothing,    // for a text that calls what it quotes errors
};

// What a child's output says of why it failed, for an error message: its
// lines that read as errors ("error", "failed", "fatal", "unable" ... in any
// case), else as `without` says; of more than five the first and the last
// four; trimmed, escaped as the log escapes them and joined by " | "; empty
// for no output.
std::string error_lines_summary(const std::vector<std::string>& lines, WithoutErrorLines without);

// A flag that carries a secret: "-" or "--" and a name ending in "key" or
// "token" (ASCII case ignored), such as --api-key and --hf-token, and -hft.
bool is_secret_flag(std::string_view flag);

// The executable and arguments as one readable text for log records; every
// item double-quoted, inner quotes escaped, and the value of a secret-bearing
// flag (the next argument, or the text after its "=") shown as "***".
std::string format_command_line(const std::string& executable, const std::vector<std::string>& args);

// The child's environment: the given entries ("NAME=value", in order) with
// each override replacing the entry of the same name in place, or appended.
std::vector<std::string> merge_environment(std::vector<std::string> entries, const EnvironmentOverrides& env);

}  // namespace nimbo::utils
