#include "server/backends/llamacpp/llama_server_version.h"

#include <exception>

#include <re2/re2.h>

#include "server/utils/process_manager.h"

namespace nimbo::backends::llamacpp {

namespace {

constexpr int kVersionTimeoutSeconds = 30;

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

}  // namespace nimbo::backends::llamacpp
