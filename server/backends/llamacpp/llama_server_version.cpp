#include "server/backends/llamacpp/llama_server_version.h"

#include <exception>
#include <sstream>

#include <re2/re2.h>

#include "server/utils/process/process_manager.h"

namespace nimbo::backends::llamacpp {

namespace {

constexpr int kVersionTimeoutSeconds = 30;
constexpr int kArgumentsRefusedExit = 1;

// The first line of the output that names an error, else its last non-empty line.
std::string first_error_line(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("error") != std::string::npos) return line;
        if (!line.empty()) last = line;
    }
    return last;
}

}  // namespace

std::string parse_llama_server_version(const std::string& output) {
    if (output.empty()) return "unknown";
    static const RE2 pattern(R"(version:\s*(\d+)|version\s+b?(\d+))");
    std::string release;
    std::string build;
    if (!RE2::PartialMatch(output, pattern, &release, &build)) return "detected";
    return "b" + (release.empty() ? build : release);
}

std::string probe_llama_server_version(const std::string& executable) {
    try {
        const utils::CommandResult result =
            utils::ProcessManager::capture_command({executable, "--version"}, kVersionTimeoutSeconds, true);
        return parse_llama_server_version(result.output);
    } catch (const std::exception&) {
        return "unknown";  // not on the search path, or it could not be started
    }
}

std::string llama_server_argument_refusal(const std::string& executable, const std::vector<std::string>& args) {
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back("--version");
    utils::CommandResult result;
    try {
        result = utils::ProcessManager::capture_command(argv, kVersionTimeoutSeconds, true);
    } catch (const std::exception&) {
        return "";
    }
    // llama-server ends with 1 when it refuses its arguments; other codes are
    // the program's own faults (a missing library is 127).
    if (result.exit_code != kArgumentsRefusedExit) return "";
    return "llama-server rejects the custom arguments: " + first_error_line(result.output);
}

}  // namespace nimbo::backends::llamacpp
