#pragma once
// Thin free functions over the process platform: each makes a platform
// object, runs one operation and drops the object again.

#include <string>
#include <vector>

#include "server/utils/process/process_platform.h"

namespace nimbo::utils::ProcessManager {

ProcessHandle start_process(const std::string& executable, const std::vector<std::string>& args,
                            const SpawnOptions& options = {});
void stop_process(const ProcessHandle& process);
bool is_running(const ProcessHandle& process);
std::vector<std::string> recent_output(const ProcessHandle& process);
int get_exit_code(const ProcessHandle& process);
int wait_for_exit(const ProcessHandle& process, int timeout_seconds);
void kill_process(const ProcessHandle& process);
int reap(const ProcessHandle& process);
int run_command(const std::string& executable, const std::vector<std::string>& args, const LineCallback& on_line = {},
                const CommandOptions& options = {});
int find_free_port(int first_port);
// Hands a port of find_free_port back once its child has stopped.
void release_port(int port);
// As the platform's functions of these names.
void note_port_holder(int port, uint32_t pid);
int end_orphaned_port_holders();
int run_shell_command(const std::string& command, std::string& output, int timeout_seconds);

// Runs argv[0] with the rest as arguments and collects every line followed
// by "\n"; exit code -1 for an empty argument list or a time-out.
CommandResult capture_command(const std::vector<std::string>& argv, int timeout_seconds, bool merge_stderr);

}  // namespace nimbo::utils::ProcessManager
