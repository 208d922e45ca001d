// One collection tool call: an image generated or edited, or speech, on the
// component that serves the tool, through the Router.

#include <optional>
#include <stdexcept>
#include <string_view>

#include <httplib.h>

#include "server/router/router.h"
#include "server/services/collection_orchestrator/collection_helpers.h"
#include "server/utils/http/sse_lines.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using collection::json;

// Builds the backend request for one tool call, sends it through the Router with the run's call
// record, and turns the answer into a base64 artifact and a short message for the chat component.
// execute_tool picks the function by tool name; a function that fails throws before it changes the
// artifact list. That list is also input: an edit starts from the last image in it, so the result
// depends on the calls that ran before.
constexpr const char* kTag = "Collection";

using Artifact = CollectionOrchestrator::Artifact;
using Artifacts = std::vector<Artifact>;
using ToolCall = CollectionOrchestrator::ToolCall;
using ToolOutcome = CollectionOrchestrator::ToolOutcome;

// The fallback stands in for a missing key alone. A value that is not a string, or arguments that
// are not an object, throw the JSON library's type error.
std::string text_argument(const json& arguments, const char* name, const char* fallback) {
    return arguments.value(name, std::string(fallback));
}

// The position of the last image of the list, or -1.
int last_image_index(const Artifacts& artifacts) {
    // Counts down with a signed index, so an empty list starts at -1 and skips the loop.
    for (int i = static_cast<int>(artifacts.size()) - 1; i >= 0; --i) {
        if (artifacts[static_cast<std::size_t>(i)].kind == "image") return i;
    }
    return -1;
}

// A speech backend that failed may have written its error body, or an error
// event, in place of audio: that is the failure, not base64 "audio".
void throw_if_error_body(const std::string& bytes) {
    std::string_view text = bytes;
    // Just the first line is tested for the event form, where the JSON follows the "data:" prefix;
    // otherwise the bytes must open with "{" to be looked at as a plain error body.
    if (const std::optional<std::string_view> value = utils::sse_data_value(text.substr(0, text.find('\n')))) {
        text = *value;
    } else if (!text.starts_with("{")) {
        return;
    }
    // Parsing without exceptions yields a discarded value for broken JSON, which is no object, so
    // audio bytes that happen to begin with "{" pass through.
    const json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_object() && document.contains("error"))
        throw std::runtime_error(collection::error_message_from(document, "Text-to-speech failed"));
}

ToolOutcome generate_image(Router& router, const ToolCall& call, Artifacts& artifacts, const CallRecord& record) {
    const json& arguments = call.arguments;
    // The size is filled in even when the call names none or an unreadable one; edit_image differs
    // here and leaves it out.
    json request = {{"model", call.model},
                    {"prompt", text_argument(arguments, "prompt", "")},
                    {"response_format", "b64_json"},
                    {"n", 1},
                    {"size", collection::tool_call_image_size(arguments, collection::default_image_size())}};
    collection::apply_generation_params(arguments, request);
    LOG_INFO(kTag) << "image_generations: fresh generation";
    const json response = router.image_generation(request, record);
    std::string image = collection::first_b64_json(response);
    // An empty image covers both an error body and an answer without image data; the backend's own
    // message is preferred over the fixed one.
    if (image.empty()) throw std::runtime_error(collection::error_message_from(response, "Image generation failed"));
    artifacts.push_back({.kind = "image", .data = std::move(image), .mime_type = "image/png"});
    return {.index = static_cast<int>(artifacts.size()) - 1, .message = "Image generated successfully."};
}

ToolOutcome edit_image(Router& router, const ToolCall& call, Artifacts& artifacts, const CallRecord& record) {
    const json& arguments = call.arguments;
    const int last = last_image_index(artifacts);
    // The run's newest image comes before the caller's fallback image, so "draw a cat" followed by
    // "make it blue" edits the cat just drawn.
    std::string source = last >= 0 ? artifacts[static_cast<std::size_t>(last)].data : "";
    if (source.empty()) source = call.fallback_image;
    if (source.empty())
        throw std::runtime_error("Image edit requested, but no previous image is available as a source.");
    const std::string& model = call.model;
    json request = {{"model", model},
                    {"prompt", text_argument(arguments, "prompt", "")},
                    {"response_format", "b64_json"},
                    {"n", 1},
                    {"image_data", source},
                    {"image_filename", "image.png"}};
    // An edit keeps the source's size unless the call names one.
    if (arguments.contains("size") && arguments["size"].is_string()) {
        // A size without a readable number pair, such as "large", gives "" and is left out like a
        // missing one.
        const std::string size = collection::normalize_image_size(arguments["size"].get<std::string>());
        if (!size.empty()) request["size"] = size;
    }
    collection::apply_generation_params(arguments, request);
    LOG_INFO(kTag) << "image_edits: editing source image (" << source.size() << " b64 chars)";
    const json response = router.image_edit(request, record);
    std::string image = collection::first_b64_json(response);
    if (image.empty()) throw std::runtime_error(collection::error_message_from(response, "Image edit failed"));
    Artifact edited{.kind = "image", .data = std::move(image), .mime_type = "image/png"};
    const int index = last_image_index(artifacts);
    if (index >= 0) {
        // Replacing in place keeps the other positions valid: with an image at 0 and audio at 1,
        // the edit returns index 0 and the list still holds two items.
        artifacts[static_cast<std::size_t>(index)] = std::move(edited);
        return {.index = index, .message = "Image edited successfully."};
    }
    // Reached when the source was the fallback image. The result becomes the run's first image,
    // and a later edit starts from it.
    artifacts.push_back(std::move(edited));
    return {.index = static_cast<int>(artifacts.size()) - 1, .message = "Image edited successfully."};
}

// The Router delivers speech as a stream, so a local sink gathers the pieces in memory and the
// whole is encoded once the call has returned.
ToolOutcome speak(Router& router, const ToolCall& call, Artifacts& artifacts, const CallRecord& record) {
    const json request = {{"model", call.model},
                          {"input", text_argument(call.arguments, "input", "")},
                          {"voice", text_argument(call.arguments, "voice", "af_heart")},
                          {"response_format", "mp3"}};
    std::string audio;
    httplib::DataSink sink;
    // Returning true tells the writer to go on. `audio` is captured by reference and declared
    // before the sink, so it outlives it.
    sink.write = [&audio](const char* data, std::size_t length) {
        audio.append(data, length);
        return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [] {};
    router.text_to_speech_stream(request, sink, record);
    // Must come before the encoding: an error body is not empty, so the check below would let it
    // through as an audio artifact.
    throw_if_error_body(audio);
    if (audio.empty()) throw std::runtime_error("Text-to-speech produced no audio");
    artifacts.push_back({.kind = "audio", .data = utils::base64_encode(audio), .mime_type = "audio/mpeg"});
    return {.index = static_cast<int>(artifacts.size()) - 1, .message = "Audio generated successfully."};
}

}  // namespace

// The names tested here have to match collection_tool_names, which decides what is offered. An
// unknown name is answered with a message and index -1 instead of an exception, and the artifacts
// stay untouched.
ToolOutcome CollectionOrchestrator::execute_tool(const ToolCall& call, Artifacts& artifacts) {
    if (call.name == "generate_image") return generate_image(*router_, call, artifacts, call_);
    if (call.name == "edit_image") return edit_image(*router_, call, artifacts, call_);
    if (call.name == "text_to_speech") return speak(*router_, call, artifacts, call_);
    return {.index = -1, .message = "Unknown tool: " + call.name};
}

}  // namespace nimbo
