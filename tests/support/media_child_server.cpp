#include "tests/support/media_child_server.h"

#include "nimbo/model_info.h"
#include "server/backends/server_process.h"
#include "server/utils/json_file.h"
#include "server/utils/request_cancel_scope.h"

namespace nimbo::testing {

using nlohmann::json;

namespace {

std::string text_of(const json& request, const char* key, const std::string& fallback) {
    const auto it = request.find(key);
    if (it == request.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

json error_body(const std::string& message) { return {{"error", {{"message", message}, {"type", "backend_error"}}}}; }

}  // namespace

MediaChildServer::MediaChildServer(std::string program)
    : WrappedServer("trellis-server", "info", nullptr, nullptr), program_(std::move(program)) {}

void MediaChildServer::load(const std::string&, const ModelInfo& model_info, const models::RecipeOptions&, bool) {
    const std::string main = model_info.resolved_checkpoint_path("main");
    const int port = choose_port();
    BackendLaunchSpec spec{.executable = program_, .port = port};
    spec.args = {"--models", main, "--host", "127.0.0.1", "--port", std::to_string(port), "--res", "512"};
    start_process(std::make_unique<NativeProcess>(false, false), spec, 60);
}

void MediaChildServer::model_3d_generations(const json& request, httplib::DataSink& sink) {
    if (!request.is_object() || !request.contains("image") || !request["image"].is_string()) return;
    // The route sends the image as the client did, possibly as a data URL.
    std::string image = request["image"].get<std::string>();
    if (image.starts_with("data:") && image.find(',') != std::string::npos) image.erase(0, image.find(',') + 1);
    std::vector<utils::MultipartField> fields = {
        {.name = "image", .data = utils::base64_decode(image), .filename = "input.png", .content_type = "image/png"}};
    for (const char* key : {"seed", "resolution", "bg_removal", "uv"})
        if (request.contains(key)) fields.push_back({.name = key, .data = text_of(request, key, "")});
    std::string answer;
    try {
        const utils::HttpResponse reply = utils::HttpClient::post_multipart(
            base_url() + "/generate", fields,
            {.timeout_s = 60, .policy = utils::PlainHttpOnly, .cancel = RequestCancelScope::current()});
        answer = reply.status_code / 100 == 2
                     ? reply.body
                     : error_body("generation failed (HTTP " + std::to_string(reply.status_code) + ")").dump();
    } catch (const std::exception& e) {
        answer = error_body(e.what()).dump();
    }
    sink.write(answer.data(), answer.size());
}

}  // namespace nimbo::testing
