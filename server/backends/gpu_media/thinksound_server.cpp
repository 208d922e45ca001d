#include "server/backends/gpu_media/thinksound_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

constexpr int kIdleTimeoutSeconds = 600;

}  // namespace

json thinksound_request_body(const json& request) {
    json body = json::object();
    body["caption"] = request.value("prompt", std::string());
    if (request.contains("description"))
        body["description"] = request["description"];
    else if (request.contains("cot"))
        body["description"] = request["cot"];
    else
        body["description"] = body["caption"];
    for (const char* member : {"duration", "steps", "cfg", "seed"}) {
        if (request.contains(member)) body[member] = request[member];
    }
    return body;
}

ThinkSoundServer::ThinkSoundServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : GpuMediaServer(thinksound_kind(), std::move(log_level), model_manager, backend_manager) {}

std::vector<std::string> ThinkSoundServer::child_args(const std::string& model_dir, int port,
                                                      const models::RecipeOptions&) const {
    return {"--dir", model_dir, "--host", "127.0.0.1", "--port", std::to_string(port)};
}

void ThinkSoundServer::audio_generations(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    const std::string body = thinksound_request_body(request).dump(-1, ' ', false, json::error_handler_t::replace);
    forward_streaming_request("/generate", body, sink, false, kIdleTimeoutSeconds, call);
}

}  // namespace nimbo::backends
