// Image requests of MurmeloServer: one JSON request to the child per wanted
// image, built from the client's request over the model's load options.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "server/backends/murmelo/murmelo_server.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/recipe_catalog.h"
#include "server/service_errors.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/images/image_limits.h"
#include "server/utils/log/log.h"

namespace nimbo::backends {

namespace {

using nlohmann::json;

// Every option of the recipe but the video ones, and the request's own members
// that the body is built from.
const std::set<std::string>& consumed_keys() {
    // Collected once, on the first image request. If the recipe is not found, the set holds just
    // the five request members, and any option in the request is then copied to the child as it
    // stands.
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

// The request's number, else the option's (0 when neither), as the child's 32-bit float.
float float_param(const json& request, const models::RecipeOptions& options, const char* key) {
    // A request value that is not a JSON number, such as the text "7.5", does not fail here; the
    // load option is used in its place.
    const double value = request.is_object() && request.contains(key) && request[key].is_number()
                             ? request[key].get<double>()
                             : options.get_double(key).value_or(0.0);
    return float32_request_value(value, key);
}

// Always filled with both sides together. "No size wanted" is an empty optional from size_of, not
// a zero side.
struct ImageSize {
    int32_t width = 0;
    int32_t height = 0;
};

int32_t image_side(const json& value, const char* name) {
    return int32_request_value(value, name, 1, utils::kLongestImageSide);
}

// One side of a "WxH" text: its leading decimal digits, as the child reads them.
int32_t side_of_text(std::string_view text, const char* name) {
    // find_first_not_of gives npos when the text is all digits, so min turns that into the full
    // length. "768" gives 3 digits, "768px" also gives 3, and an empty text gives 0 and is refused
    // below.
    const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    int64_t number = 0;
    // Parsed into 64 bits, so a number too large for int32_t is still compared with the limit; one
    // too large even for 64 bits comes back as an error code.
    const auto [end, error] = std::from_chars(text.data(), text.data() + digits, number);
    if (digits == 0 || error != std::errc() || number < 1 || number > utils::kLongestImageSide)
        throw InvalidRequestException(std::string(name) + " must be an integer from 1 to " +
                                      std::to_string(utils::kLongestImageSide));
    return static_cast<int32_t>(number);
}

// From "size" ("auto" and other texts without an "x" ask for none), the
// request's integer "width" and "height", or the set options; each side checked
// before it is narrowed.
std::optional<ImageSize> size_of(const json& request, const models::RecipeOptions& options) {
    if (request.contains("size") && request["size"].is_string()) {
        const std::string& size = request["size"].get_ref<const std::string&>();
        // "1024x768" splits at index 4 into 1024 and 768. A text with an "x" but no leading digits
        // on one side, such as "x512", throws. A text without an "x" ends the search here, so
        // neither the request's width and height nor the options are tried.
        const size_t x = size.find('x');
        if (x == std::string::npos) return std::nullopt;
        return ImageSize{side_of_text(std::string_view(size).substr(0, x), "width"),
                         side_of_text(std::string_view(size).substr(x + 1), "height")};
    }
    // Both sides must be given as integers. A request with only a width falls through to the
    // options for both sides, never mixing one side from each source.
    if (request.is_object() && request.contains("width") && request.contains("height") &&
        request["width"].is_number_integer() && request["height"].is_number_integer())
        return ImageSize{image_side(request["width"], "width"), image_side(request["height"], "height")};
    const auto width = options.get_int_if_set("width");
    const auto height = options.get_int_if_set("height");
    if (width && height && *width > 0 && *height > 0) return ImageSize{*width, *height};
    return std::nullopt;
}

// The most images of one request, as the image routes allow.
constexpr int64_t kMaxImages = utils::kMostImagesPerRequest;

// The request's "n", 1 when absent or below 1; beyond kMaxImages, -1.
int image_count(const json& request) {
    const json* n = request.is_object() && request.contains("n") ? &request["n"] : nullptr;
    if (!n || !n->is_number_integer()) return 1;
    // Unsigned values are compared as unsigned: a number above the int64_t range would turn
    // negative when read as int64_t and pass for a small count.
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

// Splits at commas, trims spaces and tabs, and skips blank pieces: "style:0.8, ,sub/detail:0.5"
// becomes ["style:0.8", "sub/detail:0.5"]. The pieces themselves are not checked.
json parse_lora_specs(const std::string& text) {
    json specs = json::array();
    size_t start = 0;
    // start may equal the size, as after the trailing comma in "a,", because substr at the very
    // end is valid and yields an empty piece. The last step sets start to size + 1, which ends the
    // loop.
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

// Builds the body for one image. For most settings the request's value wins when it has the right
// type, then the load option, and a value that means "off" is left out of the body. A "prompt"
// that is present but not a string throws the JSON library's type error.
json murmelo_image_request(const json& request, const models::RecipeOptions& options) {
    json body = json::object();
    body["prompt"] = request.contains("prompt") ? request["prompt"].get<std::string>() : std::string();
    if (const std::optional<ImageSize> size = size_of(request, options)) {
        body["width"] = size->width;
        body["height"] = size->height;
    }
    std::string negative = options.get_string("negative_prompt").value_or("");
    // An empty text in the request still replaces the configured one, so a client can switch off
    // the model's negative prompt.
    if (request.contains("negative_prompt") && request["negative_prompt"].is_string())
        negative = request["negative_prompt"].get<std::string>();
    if (!negative.empty()) body["negative_prompt"] = negative;
    int64_t steps = options.get_int("steps").value_or(0);
    if (request.contains("steps") && request["steps"].is_number_integer())
        steps = request["steps"].is_number_unsigned() ? static_cast<int64_t>(request["steps"].get<uint64_t>())
                                                      : request["steps"].get<int64_t>();
    // A request's 0 replaces the option too: with 20 configured and 0 requested, no "steps" is
    // sent.
    if (steps > 0) body["steps"] = steps;
    const float guidance = float_param(request, options, "cfg_scale");
    // Widened back to double because JSON numbers are stored that way; the value keeps its 32-bit
    // rounding, so 0.1 goes out as about 0.100000001.
    if (guidance > 0) body["guidance_scale"] = static_cast<double>(guidance);
    if (request.contains("seed") && request["seed"].is_number_integer()) {
        // Narrowed before the sign is tested, so just the low 32 bits count: 4294967295 becomes -1
        // and, like any negative seed, is replaced by a random one. Without an integer "seed" the
        // key is left out.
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
        const float value = float_param(request, options, key);
        if (value > 0) body[key] = static_cast<double>(value);
    }
    // The first matching branch decides. An array is sent as it stands, even an empty one, and a
    // text without any usable piece sends nothing; neither falls back to the option. A value of
    // another type does.
    if (request.contains("lora_specs") && request["lora_specs"].is_array()) {
        body["lora_specs"] = request["lora_specs"];
    } else if (request.contains("lora_specs") && request["lora_specs"].is_string()) {
        if (json specs = parse_lora_specs(request["lora_specs"].get<std::string>()); !specs.empty())
            body["lora_specs"] = std::move(specs);
    } else if (const std::string text = options.get_string("lora_specs").value_or(""); !text.empty()) {
        body["lora_specs"] = parse_lora_specs(text);
    }
    // Comes last, so a request member with an unconsumed name replaces a body member of the same
    // name set above. Skipping the consumed names keeps raw client values from undoing the choices
    // already made.
    if (request.is_object())
        for (const auto& [key, value] : request.items())
            if (!consumed_keys().contains(key)) body[key] = value;
    return body;
}

json MurmeloServer::image_generations(const json& request, const CallRecord& call) {
    return image_requests(request, false, call);
}

json MurmeloServer::image_edits(const json& request, const CallRecord& call) {
    return image_requests(request, true, call);
}

// Sends the requests one after another and stops at the first reply without an image; the images
// collected until then are dropped and just the error is returned. The options are read once, so
// all images of a call use the same ones.
json MurmeloServer::image_requests(const json& request, bool edit, const CallRecord& call) {
    const models::RecipeOptions options = loaded_recipe_options();
    const int count = image_count(request);
    if (count < 0)
        return {{"error",
                 {{"message", "'n' must be at most " + std::to_string(kMaxImages)},
                  {"type", "invalid_request_error"},
                  {"status_code", 400}}}};
    json data = json::array();
    for (int i = 0; i < count; ++i) {
        // Rebuilt for every image, so a negative seed draws a new random number each time, while a
        // fixed seed is repeated for all of them.
        json body = murmelo_image_request(request, options);
        // Set after the request's members are copied, so a client's own "out" cannot change the
        // reply format that the check for "b64_json" relies on.
        body["out"] = "json";
        if (edit) {
            // murmelo_image_request copied these along as unconsumed members; the child gets the
            // picture as "image" instead.
            for (const char* key : {"image_files", "image_data", "image_filename", "image_content_type"})
                body.erase(key);
            const auto files = request.find("image_files");
            if (files != request.end() && files->is_array() && !files->empty()) {
                json images = json::array();
                // An entry without "data" throws here, before anything is sent for this image.
                for (const json& file : *files) images.push_back(file.at("data"));
                // One picture is sent as a bare value, two or more as an array. A non-empty
                // "image_files" takes precedence over "image_data".
                body["image"] = images.size() == 1 ? images[0] : images;
            } else if (request.contains("image_data") && !request["image_data"].is_null()) {
                body["image"] = request["image_data"];
            }
        }
        LOG_DEBUG("Murmelo") << (edit ? "Forwarding image edit to murmelo: " : "Forwarding request to murmelo: ")
                             << log::excerpt(body.dump(2), log::kMaxQuotedMessage);
        json reply = forward_request(edit ? "/edit" : "/text2image", body, call);
        if (reply.is_object() && reply.contains("b64_json")) {
            data.push_back(std::move(reply));
            continue;
        }
        const std::string shown = reply.dump();
        LOG_ERROR("Murmelo") << (edit ? "murmelo image edit failed: " : "murmelo image generation failed: ")
                             << log::excerpt(shown, log::kMaxQuotedMessage);
        const std::string what = edit ? "image edit" : "image generation";
        return make_error_json("murmelo error: " + what + " returned no b64_json: " + shown, kBackendErrorType);
    }
    return {{"created", unix_seconds()}, {"data", std::move(data)}};
}

}  // namespace nimbo::backends
