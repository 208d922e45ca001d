/*
 * Forwards process and port calls to a platform object that, except in is_running, lives for one
 * call. This works because the object keeps nothing: a child's state is shared through its
 * ProcessHandle, and port reservations sit in process-wide tables. capture_command builds on
 * run_command to gather a program's lines into one text.
 */
#include "server/utils/process/process_manager.h"

namespace nimbo::utils::ProcessManager {

ProcessHandle start_process(const std::string& executable, const std::vector<std::string>& args,
                            const SpawnOptions& options) {
    return make_process_platform()->spawn(executable, args, options);
}

void stop_process(const ProcessHandle& process) { make_process_platform()->stop(process); }

bool is_running(const ProcessHandle& process) {
    // Asked on every request's look at its child: one platform object, kept to the end (it holds no state).
    static ProcessPlatform* const platform = make_process_platform().release();
    return platform->is_running(process);
}

std::vector<std::string> recent_output(const ProcessHandle& process) {
    return make_process_platform()->recent_output(process);
}

int get_exit_code(const ProcessHandle& process) { return make_process_platform()->exit_code(process); }

int wait_for_exit(const ProcessHandle& process, int timeout_seconds) {
    return make_process_platform()->wait_for_exit(process, timeout_seconds);
}

void kill_process(const ProcessHandle& process) { make_process_platform()->kill(process); }

// A second reap of the same child gives -1, as the first closed it; get_exit_code still returns
// the stored code.
int reap(const ProcessHandle& process) { return make_process_platform()->reap(process); }

int run_command(const std::string& executable, const std::vector<std::string>& args, const LineCallback& on_line,
                const CommandOptions& options) {
    return make_process_platform()->run_command(executable, args, on_line, options);
}

int find_free_port(int first_port) { return make_process_platform()->find_free_port(first_port); }

// Without utils:: the call would find this very function and recurse without end.
void release_port(int port) { utils::release_port(port); }

void note_port_holder(int port, uint32_t pid) { utils::note_port_holder(port, pid); }

int end_orphaned_port_holders() { return utils::end_orphaned_port_holders(); }

// A shell that cannot be started gives -1 here, where run_command throws.
int run_shell_command(const std::string& command, std::string& output, int timeout_seconds) {
    return make_process_platform()->run_shell(command, output, timeout_seconds);
}

CommandResult capture_command(const std::vector<std::string>& argv, int timeout_seconds, bool merge_stderr) {
    CommandResult result;
    // Keeps begin() + 1 and front() below off an empty vector.
    if (argv.empty()) return result;
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    // Blank lines never reach the callback, so "a\n\nb" is collected as "a\nb\n". A time-out gives
    // -1 but keeps the lines gathered so far.
    result.exit_code = run_command(argv.front(), args,
                                   [&result](const std::string& line) {
                                       result.output += line;
                                       result.output += "\n";
                                       return true;
                                   },
                                   {.timeout_seconds = timeout_seconds, .merge_stderr = merge_stderr});
    return result;
}

}  // namespace nimbo::utils::ProcessManager
