// Image requests of SdCppServer: generations as JSON, edits and variations as
// multipart forms on the child's edit route, every parameter the OpenAI format
// lacks in the prompt's extra-arguments block.

#include <cstdint>
#include <optional>

#include "server/backends/sd_cpp/sd_cpp_server.h"
#include "server/recipes/backend_args.h"
#include "server/service_errors.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/images/image_limits.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

// The leading space keeps the block apart from the last word of the prompt.
constexpr const char* kOpenTag = " <sd_cpp_extra_args>";
constexpr const char* kCloseTag = "</sd_cpp_extra_args>";

// The child takes single-precision parameters; sent as that float's exact value.
double as_float(double value, const char* name) { return static_cast<double>(float32_request_value(value, name)); }

// An image member's bytes. Wrapped base64 is whole once its line breaks are
// skipped; cut short at one, it would pass for the image, so base64 that is
// not valid is refused under the name the client gave it.
std::string image_bytes(const json& value, const char* name) {
    // get throws for anything but a string, so the get_ref below is reached only with one.
    if (!value.is_string()) (void)value.get<std::string>();  // the library's type error
    std::optional<std::string> bytes = utils::base64_decode_strict(value.get_ref<const std::string&>());
    if (!bytes) throw InvalidRequestException(std::string("'") + name + "' is not valid base64");
    return std::move(*bytes);
}

std::string size_text(int32_t width, int32_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// The request's "n", 1 when absent; checked before it is narrowed (a value of
// another type is the JSON library's type error).
int32_t image_count(const json& request) {
    // Only an absent "n" gives 1; a null is present and goes through the check like any other
    // value.
    const auto n = request.find("n");
    if (n == request.end()) return 1;
    return int32_request_value(*n, "n", 1, utils::kMostImagesPerRequest);
}

int32_t image_side(const json& value, const char* name) {
    return int32_request_value(value, name, 1, utils::kLongestImageSide);
}

std::string with_block(const std::string& prompt, const json& document) {
    return prompt + kOpenTag + document.dump() + kCloseTag;
}

// A missing, non-string or empty member all give the fallback, so a form part is never sent with a
// blank file name or content type.
std::string text_member(const json& request, const char* key, const std::string& fallback) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return fallback;
    const std::string value = it->get<std::string>();
    return value.empty() ? fallback : value;
}

}  // namespace

// The first source that yields a size wins: the request's "size" text, passed on unparsed, then
// the request's width and height, then the stored options. An empty result means that none did.
std::string sd_cpp_image_size(const json& request, const models::RecipeOptions& options) {
    if (request.contains("size") && request["size"].is_string()) return request["size"].get<std::string>();
    // The pair is taken whole or not at all. A request with width 1024 and no height, on stored
    // options of 512 and 512, gives "512x512".
    if (request.contains("width") && request.contains("height") && request["width"].is_number_integer() &&
        request["height"].is_number_integer())
        return size_text(image_side(request["width"], "width"), image_side(request["height"], "height"));
    const std::optional<int32_t> width = options.get_int_if_set("width");
    const std::optional<int32_t> height = options.get_int_if_set("height");
    if (width && height && *width > 0 && *height > 0) return size_text(*width, *height);
    return "";
}

// Builds the JSON for the prompt's block. For each parameter a request value of the right type
// beats the stored option, and one of the wrong type is passed over as if absent. Groups that stay
// empty are left out.
json sd_cpp_extra_args(const json& request, const models::RecipeOptions& options, bool include_flow_shift) {
    json document;
    json params = json::object();
    json guidance = json::object();
    int64_t steps = options.get_int_if_set("steps").value_or(0);
    if (request.contains("steps") && request["steps"].is_number_integer()) steps = request["steps"].get<int64_t>();
    // Zero or less means unset: a request with steps 0 over a stored 20 sends no step count at
    // all.
    if (steps > 0) params["sample_steps"] = steps;
    if (request.contains("cfg_scale") && request["cfg_scale"].is_number())
        guidance["txt_cfg"] = as_float(request["cfg_scale"].get<double>(), "cfg_scale");
    else if (const std::optional<double> cfg = options.get_double_if_set("cfg_scale"))
        guidance["txt_cfg"] = as_float(*cfg, "cfg_scale");
    std::string method;
    if (options.has("sampling_method")) method = options.get_string("sampling_method").value_or("");
    // The request calls it "sample_method" while the stored option is "sampling_method". An empty
    // string in the request clears the stored one, and nothing is sent.
    if (request.contains("sample_method") && request["sample_method"].is_string())
        method = request["sample_method"].get<std::string>();
    if (!method.empty()) params["sample_method"] = method;
    if (include_flow_shift) {
        if (request.contains("flow_shift") && request["flow_shift"].is_number())
            params["flow_shift"] = as_float(request["flow_shift"].get<double>(), "flow_shift");
        else if (const std::optional<double> shift = options.get_double_if_set("flow_shift"))
            params["flow_shift"] = as_float(*shift, "flow_shift");
    }
    if (!guidance.empty()) params["guidance"] = guidance;
    if (!params.empty()) document["sample_params"] = params;
    // 4294967338 keeps its low 32 bits and becomes 42; 4294967295 becomes -1 and so gets a random
    // seed. Without an integer seed the member is left out.
    if (request.contains("seed") && request["seed"].is_number_integer()) {
        // The low 32 bits, as the child's signed seed; a negative one asks for a random seed.
        const auto bits = static_cast<uint32_t>(request["seed"].is_number_unsigned()
                                                    ? request["seed"].get<uint64_t>()
                                                    : static_cast<uint64_t>(request["seed"].get<int64_t>()));
        const auto seed = static_cast<int32_t>(bits);
        document["seed"] = seed < 0 ? utils::random_seed() : seed;
    }
    return document;
}

json SdCppServer::image_generations(const json& request, const CallRecord& call) {
    json body = request;
    // Read from the request, as width and height are then erased from the copy and reach the child
    // only as "size".
    const std::string size = sd_cpp_image_size(request, loaded_recipe_options());
    body.erase("width");
    body.erase("height");
    if (!size.empty()) body["size"] = size;
    // Rewritten only when the client sent it, so a bad count is refused here; the form requests
    // below always carry an "n".
    if (request.contains("n")) body["n"] = image_count(request);
    body["prompt"] =
        with_block(request.value("prompt", std::string()), sd_cpp_extra_args(request, loaded_recipe_options(), true));
    LOG_DEBUG("SDServer") << "Forwarding request to sd-server: " << log::excerpt(body.dump(2), log::kMaxQuotedMessage);
    return forward_request("/v1/images/generations", body, call);
}

// Sends the edit as a multipart form: prompt with its block, count, optional size, the images,
// then an optional mask. Images are decoded from base64 first, so an invalid one is refused before
// anything is forwarded.
json SdCppServer::image_edits(const json& request, const CallRecord& call) {
    const std::string prompt =
        with_block(request.value("prompt", std::string()), sd_cpp_extra_args(request, loaded_recipe_options(), true));
    const std::string n = std::to_string(image_count(request));
    const std::string size = sd_cpp_image_size(request, loaded_recipe_options());
    std::vector<utils::MultipartField> fields = {{.name = "prompt", .data = prompt}, {.name = "n", .data = n}};
    if (!size.empty()) fields.push_back({.name = "size", .data = size});
    const auto files = request.find("image_files");
    // A non-empty "image_files" array takes precedence and "image_data" is then ignored; an empty
    // array falls back to it.
    if (files != request.end() && files->is_array() && !files->empty()) {
        for (const json& entry : *files) {
            // The field name repeats for each file, which keeps several images in request order.
            // An entry without "data" throws from at().
            fields.push_back({.name = "image[]",
                              .data = image_bytes(entry.at("data"), "image"),
                              .filename = text_member(entry, "filename", "image.png"),
                              .content_type = text_member(entry, "content_type", "application/octet-stream")});
        }
    } else if (request.contains("image_data")) {
        fields.push_back({.name = "image[]",
                          .data = image_bytes(request["image_data"], "image"),
                          .filename = text_member(request, "image_filename", "image.png"),
                          .content_type = text_member(request, "image_content_type", "image/png")});
    }
    if (request.contains("mask_data"))
        fields.push_back({.name = "mask",
                          .data = image_bytes(request["mask_data"], "mask"),
                          .filename = "mask.png",
                          .content_type = "image/png"});
    LOG_DEBUG("SDServer") << "Forwarding image edits to /v1/images/edits (multipart) prompt=" << log::excerpt(prompt)
                          << " n=" << n << " size=" << log::excerpt(size);
    return forward_multipart_request("/v1/images/edits", fields, call);
}

// Variations go to the edit route with the fixed prompt "variation"; a prompt in the request is
// not used.
json SdCppServer::image_variations(const json& request, const CallRecord& call) {
    // False leaves flow_shift out of the block, even when the request or the options set it.
    const std::string prompt = with_block("variation", sd_cpp_extra_args(request, loaded_recipe_options(), false));
    const std::string n = std::to_string(image_count(request));
    const std::string size = sd_cpp_image_size(request, loaded_recipe_options());
    std::vector<utils::MultipartField> fields = {{.name = "prompt", .data = prompt}, {.name = "n", .data = n}};
    if (!size.empty()) fields.push_back({.name = "size", .data = size});
    if (request.contains("image_data"))
        fields.push_back({.name = "image[]",
                          .data = image_bytes(request["image_data"], "image"),
                          .filename = "image.png",
                          .content_type = "image/png"});
    LOG_DEBUG("SDServer") << "Forwarding image variations to /v1/images/edits (multipart) prompt=variation n=" << n
                          << " size=" << log::excerpt(size);
    return forward_multipart_request("/v1/images/edits", fields, call);
}

}  // namespace nimbo::backends
