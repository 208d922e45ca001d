#include "tests/support/media_child_server.h"

#include <chrono>
#include <thread>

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

MediaChildServer::MediaChildServer(Child child, std::string program)
    : WrappedServer(child == Child::SdServer ? "sd-server" : "trellis-server", "info", nullptr, nullptr),
      child_(child),
      program_(std::move(program)) {}

void MediaChildServer::load(const std::string&, const ModelInfo& model_info, const models::RecipeOptions&, bool) {
    const std::string main = model_info.resolved_checkpoint_path("main");
    const int port = choose_port();
    BackendLaunchSpec spec{.executable = program_, .port = port};
    if (child_ == Child::SdServer) {
        spec.args = {"--listen-port", std::to_string(port), "-m", main};
        spec.health_path = "/";
    } else {
        spec.args = {"--models", main, "--host", "127.0.0.1", "--port", std::to_string(port), "--res", "512"};
    }
    start_process(std::make_unique<NativeProcess>(false, false), spec, 60);
}

json MediaChildServer::image_generations(const json& request) {
    return forward_request("/v1/images/generations", request);
}

json MediaChildServer::image_edits(const json& request) { return image_form(request, false); }

json MediaChildServer::image_variations(const json& request) { return image_form(request, true); }

json MediaChildServer::image_form(const json& request, bool variation) {
    std::vector<utils::MultipartField> fields = {
        {.name = "prompt", .data = variation ? "variation" : text_of(request, "prompt", "")},
        {.name = "n", .data = text_of(request, "n", "1")}};
    if (request.contains("size")) fields.push_back({.name = "size", .data = text_of(request, "size", "")});
    if (request.contains("image_data"))
        fields.push_back({.name = "image[]",
                          .data = utils::base64_decode(request["image_data"].get<std::string>()),
                          .filename = text_of(request, "image_filename", "image.png"),
                          .content_type = text_of(request, "image_content_type", "image/png")});
    if (!variation && request.contains("mask_data"))
        fields.push_back({.name = "mask",
                          .data = utils::base64_decode(request["mask_data"].get<std::string>()),
                          .filename = "mask.png",
                          .content_type = "image/png"});
    return forward_multipart_request("/v1/images/edits", fields);
}

json MediaChildServer::video_generations(const json& request, const std::atomic<bool>* cancel) {
    json submitted;
    {
        const RequestCancelScope scope({.cancelled = const_cast<std::atomic<bool>*>(cancel)});
        submitted = forward_request("/sdcpp/v1/vid_gen", request);
    }
    // The child answers 202, which the forward layer reports with the body under details.
    const json error = submitted.value("error", json());
    if (!error.is_object() || error.value("status_code", 0) != 202) return submitted;
    const std::string poll_url = error["details"]["response"].value("poll_url", "");
    while (true) {
        if (cancel && cancel->load()) {
            forward_request(poll_url + "/cancel", json::object(), 5);
            return error_body("video generation canceled");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const json state = forward_get_request(poll_url, 5);
        const std::string status = state.value("status", "");
        if (status == "queued" || status == "generating") continue;
        if (status.empty()) return state;
        if (!state.value("error", json()).is_null()) return error_body(state["error"].dump());
        return state.value("result", state);
    }
}

void MediaChildServer::model_3d_generations(const json& request, httplib::DataSink& sink) {
    if (!request.is_object() || !request.contains("image") || !request["image"].is_string()) return;
    std::vector<utils::MultipartField> fields = {{.name = "image",
                                                  .data = utils::base64_decode(request["image"].get<std::string>()),
                                                  .filename = "input.png",
                                                  .content_type = "image/png"}};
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
