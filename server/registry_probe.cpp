/*
 * Resolves a hub's base address and tests whether its model listing answers. The probe reads the
 * same environment variable as registry_endpoint to choose the URL policy, sends one small GET and
 * turns each std::exception into false.
 */
#include "server/registry_probe.h"

#include <nlohmann/json.hpp>

#include "server/utils/path_utils.h"

namespace nimbo {

namespace {

constexpr size_t kProbeBodyLimit = 64 * 1024;

}  // namespace

std::string registry_endpoint(const std::string& registry) {
    std::string endpoint;
    // Any other name, even an empty or misspelled one, takes the Hugging Face branch.
    if (registry == kModelScopeRegistry) {
        endpoint = utils::get_env("MODELSCOPE_ENDPOINT");
        if (endpoint.empty()) endpoint = "https://modelscope.cn";
    } else {
        endpoint = utils::get_env("HF_ENDPOINT");
        if (endpoint.empty()) endpoint = "https://huggingface.co";
    }
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    // Trailing slashes are gone by now, so a caller can append a path that starts with "/" without
    // doubling it.
    return endpoint;
}

bool probe_registry_reachable(const std::string& registry, int timeout_seconds,
                              const utils::HttpRequestCancel& cancel) {
    const bool modelscope = registry == kModelScopeRegistry;
    const char* env_name = modelscope ? "MODELSCOPE_ENDPOINT" : "HF_ENDPOINT";
    // A user-set endpoint may be a plain-HTTP mirror; the public hubs are HTTPS only.
    const auto policy = utils::get_env(env_name).empty() ? utils::HttpsOnly : utils::HttpAndHttps;
    const std::string url =
        registry_endpoint(registry) +
        (modelscope ? "/openapi/v1/models?page_number=1&page_size=1&sort=downloads" : "/api/models?limit=1");
    try {
        const auto response = utils::HttpClient::get(
            url, {.timeout_s = timeout_seconds, .policy = policy, .max_body_bytes = kProbeBodyLimit, .cancel = cancel});
        if (response.status_code != 200) return false;
        const auto body = nlohmann::json::parse(response.body);
        // A 200 reply with the other JSON shape, such as an object from the Hugging Face listing,
        // counts as unreachable.
        return modelscope ? body.is_object() : body.is_array();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace nimbo
