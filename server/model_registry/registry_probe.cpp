#include "server/model_registry/registry_probe.h"

#include <nlohmann/json.hpp>

#include "server/model_registry/hub_endpoints.h"
#include "server/model_registry/registry_clients.h"
#include "server/model_registry/registry_descriptors.h"
#include "server/model_registry/registry_search.h"

namespace nimbo {

namespace {

constexpr size_t kProbeBodyLimit = 64 * 1024;

}  // namespace

bool probe_registry_reachable(const std::string& registry, int timeout_seconds,
                              const utils::HttpRequestCancel& cancel) {
    try {
        const bool hugging_face = registry == models::hugging_face_registry().token;
        const std::string token =
            hugging_face ? models::hugging_face_registry().token : models::model_scope_registry().token;
        const std::string url = hugging_face ? models::hf_endpoint() + "/api/models?limit=1"
                                             : models::modelscope_endpoint() +
                                                   "/openapi/v1/models?page_number=1&page_size=1&sort=downloads";
        const auto response = utils::HttpClient::get(url, {.headers = models::registry_for({token}).auth_headers(),
                                                           .timeout_s = timeout_seconds,
                                                           .policy = utils::HttpsOnly,
                                                           .max_body_bytes = kProbeBodyLimit,
                                                           .cancel = cancel});
        if (response.status_code != 200) return false;
        const auto body = models::parse_hub_json(response.body, url);
        if (hugging_face) return body.is_array();
        models::read_search_page(token, body, 1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace nimbo
