#pragma once
// Runs an outside tool (nvidia-smi, the GPU probe program) from an argument
// vector with a time limit, and keeps a bounded amount of its output, so a
// tool that hangs or floods the pipe cannot stall or bloat the server.

#include <cstddef>
#include <string>
#include <vector>

namespace nimbo {

struct ToolRun {
    int exit_code = -1;  // -1 after the time limit or when the output was cut off
    std::string output;  // each line followed by "\n"
};

inline constexpr size_t kMaxToolOutputBytes = 1 << 20;

// Standard error is not captured. Throws std::runtime_error when the program
// cannot be started.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, int timeout_seconds,
                 size_t max_output_bytes = kMaxToolOutputBytes);

}  // namespace nimbo
