#include "server/backends/gpu_media/trellis_server.h"

#include <httplib.h>

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"

#include "server/recipes/backend_args.h"
#include "server/utils/images/image_type.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

constexpr int kGenerateTimeoutSeconds = 1800;

std::string custom_args(const models::RecipeOptions& options) {
    const json value = options.get("trellis_args");
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The image text without the head of a data URL.
std::string image_payload(std::string image) {
    const std::size_t comma = image.find(',');
    if (image.size() > 4 && image.starts_with("data:") && comma != std::string::npos) image.erase(0, comma + 1);
    return image;
}

void write_invalid_image(httplib::DataSink& sink, const std::string& message) {
    const std::string body =
        json{{"error", {{"message", message}, {"type", "invalid_request_error"}, {"status_code", 400}}}}.dump();
    sink.write(body.data(), body.size());
}

// A number of the request as the child's decimal 32-bit integer, a fraction
// cut toward zero. Throws out_of_range "'<name>' is out of range" beyond it.
std::string int32_text(const json& value, const char* name) {
    const std::optional<int32_t> number = utils::to_int32_checked(value);
    if (!number) throw std::out_of_range(std::string("'") + name + "' is out of range");
    return std::to_string(*number);
}

}  // namespace

const std::set<std::string>& trellis_reserved_flags() {
    static const std::set<std::string> flags = {"-m", "--models", "--host", "--port", "--res"};
    return flags;
}

std::optional<std::vector<utils::MultipartField>> trellis_form(const json& request) {
    // Wrapped base64 is whole once its line breaks are skipped; cut short at one, it would pass for the image.
    std::optional<std::string> decoded =
        utils::base64_decode_strict(image_payload(request.at("image").get<std::string>()));
    if (!decoded) throw std::invalid_argument("'image' must be base64 data or a base64 data: URL");
    std::string bytes = std::move(*decoded);
    const utils::ImageTypeInfo type = utils::sniff_image_type(bytes);
    if (type.mime_type.empty()) return std::nullopt;
    std::vector<utils::MultipartField> form;
    form.push_back({.name = "image",
                    .data = std::move(bytes),
                    .filename = "input." + type.extension,
                    .content_type = type.mime_type});
    if (request.contains("seed")) form.push_back({"seed", int32_text(request["seed"], "seed")});
    if (request.contains("resolution")) {
        const json& resolution = request["resolution"];
        form.push_back({"resolution",
                        resolution.is_string() ? resolution.get<std::string>() : int32_text(resolution, "resolution")});
    }
    for (const char* member : {"bg_removal", "uv"}) {
        if (request.contains(member) && request[member].is_string())
            form.push_back({member, request[member].get<std::string>()});
    }
    return form;
}

TrellisServer::TrellisServer(std::string log_level, ModelManager* model_manager, BackendManager* backend_manager)
    : GpuMediaServer(trellis_kind(), std::move(log_level), model_manager, backend_manager) {}

void TrellisServer::check_custom_args(const models::RecipeOptions& options) const {
    const std::string custom = custom_args(options);
    if (custom.empty()) return;
    const std::string message = check_reserved_args(custom, trellis_reserved_flags());
    if (!message.empty()) throw std::invalid_argument("Invalid custom trellis-server arguments:\n" + message);
}

std::vector<std::string> TrellisServer::child_args(const std::string& model_dir, int port,
                                                   const models::RecipeOptions& options) const {
    std::vector<std::string> args = {"--models",           model_dir, "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "--res",   "512"};
    append_custom_args(args, custom_args(options), name());
    return args;
}

void TrellisServer::model_3d_generations(const json& request, httplib::DataSink& sink, const CallRecord& call) {
    // The route answers a missing image itself; a caller that reaches here without one gets the
    // same refusal instead of an empty answer that reads as a mesh of no bytes.
    if (!request.is_object() || !request.contains("image") || !request["image"].is_string())
        return write_invalid_image(sink, "'image' must be a base64-encoded PNG, JPEG, BMP or GIF image");
    std::optional<std::vector<utils::MultipartField>> form;
    try {
        form = trellis_form(request);
    } catch (const std::logic_error& e) {  // the image's invalid_argument, a number's out_of_range
        return write_invalid_image(sink, e.what());
    }
    if (!form) return write_invalid_image(sink, "unsupported image format: expected PNG, JPEG, BMP, or GIF");
    try {
        const BackendActivityScope activity(*this, BackendActivityScope::kNonStreaming);
        const utils::HttpResponse answer = utils::HttpClient::post_multipart(base_url() + "/generate", *form,
                                                                             {.headers = child_auth_headers(),
                                                                              .timeout_s = kGenerateTimeoutSeconds,
                                                                              .policy = utils::PlainHttpOnly,
                                                                              .cancel = call.cancel,
                                                                              .max_body_bytes = kMaxChildReplyBytes,
                                                                              .budget = &child_reply_budget()});
        if (answer.status_code >= 200 && answer.status_code <= 299) {
            sink.write(answer.body.data(), answer.body.size());
            return;
        }
        const std::string status = std::to_string(answer.status_code);
        LOG_ERROR(name()) << "generation failed (HTTP " << status
                          << "): " << log::excerpt(answer.body, log::kMaxQuotedMessage);
        backend_error_json(sink, "generation failed (HTTP " + status + ")");
    } catch (const std::exception& e) {
        LOG_ERROR(name()) << "model_3d_generations failed: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
        // A dead child is reset, so the next request reloads it.
        reset_if_child_gone(e);
        backend_error_json(sink, e.what());
    }
}

}  // namespace nimbo::backends
