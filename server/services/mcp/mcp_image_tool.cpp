// "nimbari_generate_image": images from a prompt through the router, returned
// inline or written as PNG files inside the image sandbox. Every output path
// is checked against the sandbox before anything is generated.

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_file_roots.h"
#include "server/services/mcp/mcp_server.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

constexpr const char* kDefaultImageModel = "SD-Turbo";
// The arguments forwarded to the backend, copied as they are when present; others are not passed
// on. A client's "response_format" is copied as well but then overwritten.
constexpr const char* kImageOptions[] = {"size", "n",     "quality",  "style", "response_format", "negative_prompt",
                                         "seed", "steps", "cfg_scale"};

std::string required_prompt(const json& arguments) {
    std::optional<std::string> prompt = string_argument(arguments, "prompt");
    if (!prompt) throw std::invalid_argument("Missing or non-string argument: prompt");
    return *prompt;
}

// The "b64_json" texts of the reply, in order.
std::vector<std::string> reply_images(const json& reply) {
    // Runs first, so that an error reported by the backend surfaces with its own cause and not as
    // the vaguer "returned no images" below.
    throw_reply_error(reply, "image generation failed");
    std::vector<std::string> images;
    if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) {
        for (const json& item : reply["data"]) {
            // Items of another shape are skipped without an error, so the list may be shorter than
            // the reply's; it is an error only when nothing usable remains.
            if (item.is_object() && item.contains("b64_json") && item["b64_json"].is_string()) {
                images.push_back(item["b64_json"].get<std::string>());
            }
        }
    }
    if (images.empty()) throw std::runtime_error("Image generation returned no images");
    return images;
}

// The base64 text is passed through without decoding, so the checks for invalid or empty data in
// write_decoded_file apply only to images written to disk.
json inline_result(const std::vector<std::string>& images) {
    json content = json::array();
    for (const std::string& data : images) {
        content.push_back({{"data", data}, {"mimeType", "image/png"}, {"type", "image"}});
    }
    return {{"content", std::move(content)}, {"isError", false}};
}

// Rethrows the system's error with the argument in question named by `what`, so the client can
// tell which of its paths could not be made.
void create_output_directory(const fs::path& root, const fs::path& directory, const std::string& what) {
    try {
        create_directories_in_root(root, directory);
    } catch (const std::system_error& error) {
        throw std::runtime_error("Failed to create " + what + " " + utils::path_to_utf8(directory) + ": " +
                                 error.what());
    }
}

json files_result(const std::vector<std::string>& paths, const std::string& summary) {
    json content = json::array({make_text_content(summary)});
    // A single path already stands in the summary, so paths get texts of their own only from two
    // on. Three images give five texts: the summary, three paths and the JSON object, which comes
    // last whatever the count.
    if (paths.size() > 1) {
        for (const std::string& path : paths) content.push_back(make_text_content(path));
    }
    content.push_back(make_text_content(json{{"paths", paths}}.dump(-1, ' ', false, json::error_handler_t::replace)));
    return {{"content", std::move(content)}, {"isError", false}};
}

}  // namespace

// Cheap refusals come before costly work: arguments, model choice, output paths and availability
// are settled before a model is loaded, and directories are created only once images exist. Bad
// arguments and failures leave as exceptions, while questions about the model come back as ready
// results.
json tool_generate_image(const McpServer& server, const json& arguments, const CallRecord& call) {
    const std::string prompt = required_prompt(arguments);
    // A null flag passes the schema check and fails here, as no boolean.
    const bool allow_download = arguments.value("allow_download", false);
    const ContentModelChoice choice = server.resolve_content_model(arguments, {.type = ModelType::Image,
                                                                               .kind = "image",
                                                                               .noun = "an image model",
                                                                               .default_model = kDefaultImageModel,
                                                                               .allow_download = allow_download});
    // An answered choice carries a finished reply for the client, such as a request to name a
    // model, and holds no model to go on with.
    if (choice.answered()) return choice.result;

    const std::optional<std::string> output_path = string_argument(arguments, "output_path");
    const std::optional<std::string> output_dir = string_argument(arguments, "output_dir");
    if (output_path && output_dir) {
        throw std::invalid_argument("Provide at most one of `output_path` or `output_dir`, not both.");
    }
    const fs::path root = image_sandbox_root();
    // Both targets are resolved here, ahead of loading, so a path outside the sandbox costs no
    // generation. The one not asked for stays an empty path and is not used.
    const fs::path path_target = output_path ? resolve_in_image_sandbox(*output_path, root, "output_path") : fs::path();
    const fs::path dir_target = output_dir ? resolve_in_image_sandbox(*output_dir, root, "output_dir") : fs::path();

    // A null value means no objection; anything else is the reply to send. The check precedes
    // loading so that a user model this server cannot run gets an explanation with an alternative.
    if (json refusal = model_unavailable_result(server.model_manager(), choice.model, "image generation", {"sd-cpp"});
        !refusal.is_null()) {
        return refusal;
    }
    server.ensure_model_loaded()(choice.model, call);
    json request = {{"model", choice.model}, {"prompt", prompt}};
    for (const char* option : kImageOptions) {
        if (const auto it = arguments.find(option); it != arguments.end()) request[option] = *it;
    }
    // Set after the loop so that it replaces a value copied from the client: reply_images reads
    // base64 alone, and a reply holding URLs would look empty to it.
    request["response_format"] = "b64_json";
    if (!server.router()) throw std::runtime_error("The router is not available");
    const std::vector<std::string> images = reply_images(server.router()->image_generation(request, call));

    if (!output_path && !output_dir) return inline_result(images);
    // Judges the number of images that came back, not the `n` that was asked for, so it can be
    // known only after generation.
    if (output_path && images.size() > 1) {
        throw std::runtime_error("`output_path` only supports a single image; use `output_dir` when n > 1.");
    }
    // write_decoded_file needs an existing directory. `output_dir` is that directory itself,
    // whereas `output_path` names a file, so there only its parent is made.
    if (output_dir) {
        create_output_directory(root, dir_target, "output_dir");
    } else if (!path_target.parent_path().empty()) {
        create_output_directory(root, path_target.parent_path(), "parent of output_path");
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Each image takes a fresh stem plus its index, for example image_3e8-0005_0.png, so files
        // from earlier calls in the same directory are not overwritten. An `output_path` is used
        // as given and replaces what is there.
        const fs::path target =
            output_path ? path_target : dir_target / ("image_" + unique_file_stem() + "_" + std::to_string(i) + ".png");
        const std::string index = std::to_string(i);
        paths.push_back(
            write_decoded_file(root, target,
                               {.base64 = images[i],
                                .empty_message = "Decoded image is empty (index " + index + ")",
                                .invalid_message = "Image " + index + " from the backend is not valid base64"}));
    }
    return files_result(paths, paths.size() == 1 ? "Wrote image to: " + paths.front()
                                                 : "Wrote " + std::to_string(paths.size()) + " images:");
}

}  // namespace nimbo
