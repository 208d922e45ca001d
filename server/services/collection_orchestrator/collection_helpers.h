#pragma once
// The small pure pieces of the omni collection loop: the shipped tool
// definitions and the set-up built from them, image sizes from free text,
// the generation parameters of the image tools, the removal of inline media
// from earlier messages, the rendering of an artifact, completion ids, the
// duplicate-image key and the error bodies.

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/services/collection_orchestrator/collection_orchestrator.h"

namespace nimbo::collection {

using json = nlohmann::json;

// --- Tool definitions (resources/toolDefinitions.json) ----------------------------

// The parsed file, read once per process; an empty object when it could not be loaded.
const json& tool_definitions();
// The file's string "image_size", else "512x256".
const std::string& default_image_size();
// The tools execute_tool can run: generate_image, edit_image, text_to_speech.
const std::set<std::string>& collection_tool_names();

// {"type": "function", "function": <the definition's function>} with
// "{image_size}" filled into each parameter's description.
json make_tool_schema(const json& definition, const std::string& image_size);

// The text with every occurrence of pattern replaced, scanning on after each
// replacement (a replacement holding the pattern is not expanded again).
std::string replace_all(std::string text, const std::string& pattern, const std::string& replacement);

// A component of the collection with the labels the catalog gives it (empty when unknown).
struct ComponentLabels {
    std::string name;
    std::vector<std::string> labels;
};
// What a collection's tools are set up from.
struct ToolSources {
    const json& definitions;  // the tool definitions' document
    std::string image_size;   // the default size of an image tool, "<w>x<h>"
    const std::vector<ComponentLabels>& components;
    std::string collection_prompt{};  // empty: the definitions' system prompt
};
// build_tool_setup over given definitions and component labels.
CollectionOrchestrator::ToolSetup tool_setup_from(const ToolSources& sources, const json& request);

// --- Image sizes --------------------------------------------------------------------

// The first "<w> x <h>" of the text ("x", "X", "by" or "×" between two
// numbers of 2 to 4 digits, blanks allowed around it, no digit directly
// before or after), as format_image_size gives it; "" for none.
std::string normalize_image_size(const std::string& text);
// Each side rounded to the nearest multiple of 8 (halves up), kept in 8..2048:
// "<w>x<h>"; "" when a side is 0 or less.
std::string format_image_size(long long width, long long height);
// The normalised "size" of a generate_image call, else the default size.
std::string tool_call_image_size(const json& arguments, const std::string& default_size);

// --- Generation parameters ----------------------------------------------------------

// A JSON integer, or a string of digits only (no sign) that fits; else none.
std::optional<int> read_int_param(const json& value);
// A JSON number, or a string the C library reads whole; else none.
std::optional<double> read_double_param(const json& value);
// steps (> 0), cfg_scale (> 0), seed (any), sample_method (not blank), flow_shift (> 0).
void apply_generation_params(const json& arguments, json& image_request);
// The text without leading and trailing C white space.
std::string trim_whitespace(const std::string& text);

// --- Bodies -------------------------------------------------------------------------

// "error"."message", else a string "error", else the fallback.
std::string error_message_from(const json& response, const std::string& fallback);
// {"error": {"message": message, "type": "internal_error"}}
json internal_error_json(const std::string& message);
// The failure says a backend could not be reached: a network error, or a
// transfer to it that failed (not one cancelled here).
bool is_backend_lost(const std::exception& failure);
// The error document is a network error's ("error"."type" "network_error").
bool is_backend_lost(const json& response);
// The "b64_json" of the first "data" element, else "".
std::string first_b64_json(const json& response);

// --- Conversation text --------------------------------------------------------------

// The last image a text carried: base64 payload and MIME type.
struct EmbeddedImage {
    std::string data;
    std::string mime_type;
};
// The text with each base64 data URI (and the Markdown image or tight
// <audio> tag around it) replaced by "[generated image]" or
// "[generated audio]"; `last_image` gets the last image found, else stays.
std::string strip_embedded_media(const std::string& text, EmbeddedImage& last_image);
// An image as Markdown, audio in an <audio> block; "" for another kind.
std::string render_artifact(const CollectionOrchestrator::Artifact& artifact);
// "chatcmpl-omni-<unix seconds>-<process-wide counter from 0>".
std::string new_completion_id();
// The key of the duplicate-image guard: prompt, size, steps, cfg_scale, seed,
// sample_method and flow_shift, each normalised.
std::string image_request_signature(const json& arguments);
std::string signature_field(const json& arguments, const std::string& name);

// Cuts `text` into pieces of at most `limit` bytes, each cut moved back so
// that no piece starts on a UTF-8 continuation byte (a piece stays `limit`
// long when no such cut exists).
std::vector<std::string> utf8_pieces(const std::string& text, std::size_t limit);

}  // namespace nimbo::collection
