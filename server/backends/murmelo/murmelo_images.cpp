// Image requests of MurmeloServer: one JSON request to the child per wanted
// image, built from the client's request over the model's load options.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include "server/backends/backend_exception.h"
#include "server/backends/murmelo/murmelo_server.h"
#include "server/recipes/recipe_catalog.h"
#include "server/service_errors.h"
#include "server/utils/log.h"
#include "server/utils/random_text.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

// Every option of the recipe but the video ones, and the request's own members
// that the body is built from.
const std::set<std::string>& consumed_keys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> all = {"prompt", "seed", "size", "model", "n"};
        if (const RecipeDef* def = find_recipe_def("murmelo"))
            for (const RecipeOption& option : def->options)
                if (option.name != "video_frames" && option.name != "fps" && option.name != "flow_shift")
                    all.insert(option.name);
        return all;
    }();
    return keys;
}

float read_request_float(const json& request, const char* key, float fallback) {
    if (request.is_object() && request.contains(key) && request[key].is_number())
        return static_cast<float>(request[key].get<double>());
    return fallback;
}

std::string size_of(const json& request, const models::RecipeOptions& options) {
    if (request.contains("size") && request["size"].is_string()) return request["size"].get<std::string>();
    if (request.is_object() && request.contains("width") && request.contains("height") &&
        request["width"].is_number_integer() && request["height"].is_number_integer())
        return std::to_string(request["width"].get<int64_t>()) + "x" + std::to_string(request["height"].get<int64_t>());
    const auto width = options.get_int_if_set("width");
    const auto height = options.get_int_if_set("height");
    if (width && height && *width > 0 && *height > 0) return std::to_string(*width) + "x" + std::to_string(*height);
    return "";
}

// The most images of one request, as the image routes allow; every image is
// held until the answer is written.
constexpr int64_t kMaxImages = 10;

// The request's "n", 1 when absent or below 1; beyond kMaxImages, -1.
int image_count(const json& request) {
    const json* n = request.is_object() && request.contains("n") ? &request["n"] : nullptr;
    if (!n || !n->is_number_integer()) return 1;
    if (n->is_number_unsigned() ? n->get<uint64_t>() > static_cast<uint64_t>(kMaxImages)
                                : n->get<int64_t>() > kMaxImages)
        return -1;
    return static_cast<int>(std::max<int64_t>(n->get<int64_t>(), 1));
}

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

json parse_lora_specs(const std::string& text) {
    json specs = json::array();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        const size_t first = piece.find_first_not_of(" \t");
        const size_t last = piece.find_last_not_of(" \t");
        if (first != std::string::npos) specs.push_back(piece.substr(first, last - first + 1));
        start = end + 1;
    }
    return specs;
}

json murmelo_image_request(const json& request, const models::RecipeOptions& options) {
    json body = json::object();
    body["prompt"] = request.contains("prompt") ? request["prompt"].get<std::string>() : std::string();
    if (const std::string size = size_of(request, options); !size.empty()) {
        if (const size_t x = size.find('x'); x != std::string::npos) {
            body["width"] = std::stoi(size.substr(0, x));
            body["height"] = std::stoi(size.substr(x + 1));
        }
    }
    std::string negative = options.get_string("negative_prompt").value_or("");
    if (request.contains("negative_prompt") && request["negative_prompt"].is_string())
        negative = request["negative_prompt"].get<std::string>();
    if (!negative.empty()) body["negative_prompt"] = negative;
    int64_t steps = options.get_int("steps").value_or(0);
    if (request.contains("steps") && request["steps"].is_number_integer())
        steps = request["steps"].is_number_unsigned() ? static_cast<int64_t>(request["steps"].get<uint64_t>())
                                                      : request["steps"].get<int64_t>();
    if (steps > 0) body["steps"] = steps;
    const float guidance =
        read_request_float(request, "cfg_scale", static_cast<float>(options.get_double("cfg_scale").value_or(0.0)));
    if (guidance > 0) body["guidance_scale"] = static_cast<double>(guidance);
    if (request.contains("seed") && request["seed"].is_number_integer()) {
        const auto seed = static_cast<int32_t>(request["seed"].is_number_unsigned()
                                                   ? static_cast<int64_t>(request["seed"].get<uint64_t>())
                                                   : request["seed"].get<int64_t>());
        body["seed"] = seed < 0 ? utils::random_seed() : seed;
    }
    std::string sampler = options.get_string("sampler").value_or("");
    if (request.contains("sampler") && request["sampler"].is_string()) sampler = request["sampler"].get<std::string>();
    if (!sampler.empty()) body["sampler"] = sampler;
    bool enhance = options.get_bool("qwen_vae_enhance").value_or(false);
    if (request.contains("qwen_vae_enhance") && request["qwen_vae_enhance"].is_boolean())
        enhance = request["qwen_vae_enhance"].get<bool>();
    if (enhance) body["qwen_vae_enhance"] = true;
    for (const char* key : {"film_grain", "sharpening"}) {
        const float value = read_request_float(request, key, static_cast<float>(options.get_double(key).value_or(0.0)));
        if (value > 0) body[key] = static_cast<double>(value);
    }
    if (request.contains("lora_specs") && request["lora_specs"].is_array()) {
        body["lora_specs"] = request["lora_specs"];
    } else if (request.contains("lora_specs") && request["lora_specs"].is_string()) {
        if (json specs = parse_lora_specs(request["lora_specs"].get<std::string>()); !specs.empty())
            body["lora_specs"] = std::move(specs);
    } else if (const std::string text = options.get_string("lora_specs").value_or(""); !text.empty()) {
        body["lora_specs"] = parse_lora_specs(text);
    }
    if (request.is_object())
        for (const auto& [key, value] : request.items())
            if (!consumed_keys().contains(key)) body[key] = value;
    return body;
}

json MurmeloServer::image_generations(const json& request) { return image_requests(request, false); }

json MurmeloServer::image_edits(const json& request) { return image_requests(request, true); }

json MurmeloServer::image_requests(const json& request, bool edit) {
    const models::RecipeOptions options = loaded_recipe_options();
    const int count = image_count(request);
    if (count < 0)
        return {{"error",
                 {{"message", "'n' must be at most " + std::to_string(kMaxImages)},
                  {"type", "invalid_request_error"},
                  {"status_code", 400}}}};
    json data = json::array();
    for (int i = 0; i < count; ++i) {
        json body = murmelo_image_request(request, options);
        body["out"] = "json";
        if (edit) {
            for (const char* key : {"image_files", "image_data", "image_filename", "image_content_type"})
                body.erase(key);
            const auto files = request.find("image_files");
            if (files != request.end() && files->is_array() && !files->empty()) {
                json images = json::array();
                for (const json& file : *files) images.push_back(file.at("data"));
                body["image"] = images.size() == 1 ? images[0] : images;
            } else if (request.contains("image_data") && !request["image_data"].is_null()) {
                body["image"] = request["image_data"];
            }
        }
        LOG_DEBUG("Murmelo") << (edit ? "Forwarding image edit to murmelo: " : "Forwarding request to murmelo: ")
                             << body.dump(2);
        json reply = forward_request(edit ? "/edit" : "/text2image", body, 0);
        if (reply.is_object() && reply.contains("b64_json")) {
            data.push_back(std::move(reply));
            continue;
        }
        const std::string shown = reply.dump();
        LOG_ERROR("Murmelo") << (edit ? "murmelo image edit failed: " : "murmelo image generation failed: ") << shown;
        return BackendException(
                   "murmelo",
                   (edit ? "image edit returned no b64_json: " : "image generation returned no b64_json: ") + shown, 0)
            .error_json();
    }
    return {{"created", unix_seconds()}, {"data", std::move(data)}};
}

}  // namespace nimbo::backends
