/*
 * Runs a program through ProcessManager and collects its output line by line up to a byte limit.
 */
#include "server/system_info/tool_run.h"

#include "server/utils/process/process_manager.h"

namespace nimbo {

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, int timeout_seconds,
                 size_t max_output_bytes) {
    ToolRun run;
    bool cut_off = false;
    auto keep_line = [&](const std::string& line) {
        // The 1 counts the newline: with a limit of 10, a 9-byte line still fits.
        if (run.output.size() + line.size() + 1 > max_output_bytes) {
            cut_off = true;
            return false;  // stops the tool
        }
        run.output += line;
        run.output += '\n';
        return true;
    };
    run.exit_code = utils::ProcessManager::run_command(program, args, keep_line, {.timeout_seconds = timeout_seconds});
    // Marks the run as failed even though the partial output is kept.
    if (cut_off) run.exit_code = -1;
    return run;
}

}  // namespace nimbo
