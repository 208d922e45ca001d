/*
 * Resolves hub addresses, tokens and the token file from the environment, with fallbacks. Nothing
 * is cached, so each call sees the current variables and, for hf_token, the current file.
 */
#include "server/model_registry/hub_endpoints.h"

#include <fstream>

#include "server/model_registry/model_registry.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::models {
namespace {

std::string trim_blanks(const std::string& text) {
    const char* const blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    // Without this return, substr would be given npos as its start and throw std::out_of_range for
    // a blank text.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string endpoint_or(const char* variable, const std::string& fallback) {
    // Slashes go before the emptiness test, so a variable holding only "/" also falls back.
    const std::string endpoint = strip_trailing_slashes(env_or_empty(variable));
    return endpoint.empty() ? fallback : endpoint;
}

}  // namespace

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string hf_endpoint() { return endpoint_or("HF_ENDPOINT", hugging_face_registry().endpoint_default); }

std::string modelscope_endpoint() { return endpoint_or("MODELSCOPE_ENDPOINT", kModelScopeDefaultEndpoint); }

std::string hf_token() {
    std::string candidate = env_or_empty("HF_TOKEN");
    // Tested before trimming: a blank-only variable still keeps the file from being read.
    if (candidate.empty()) {
        std::ifstream file(hf_token_file_path());
        if (file) std::getline(file, candidate);
    }
    return trim_blanks(candidate);
}

std::filesystem::path hf_token_file_path() {
    if (const std::string path = utils::get_env("HF_TOKEN_PATH"); !path.empty()) return utils::utf8_to_path(path);
    if (const std::string home = utils::get_env("HF_HOME"); !home.empty()) return utils::utf8_to_path(home) / "token";
    try {
        return utils::utf8_to_path(utils::get_default_hf_hub_dir()).parent_path() / "token";
    } catch (const std::exception&) {
        // Opening an empty path fails, so hf_token then ends with an empty token instead of an
        // exception.
        return {};  // no home directory: no token file
    }
}

std::string modelscope_token() {
    if (std::string token = env_or_empty("MODELSCOPE_API_TOKEN"); !token.empty()) return token;
    return env_or_empty("MODELSCOPE_ACCESS_TOKEN");
}

}  // namespace nimbo::models
