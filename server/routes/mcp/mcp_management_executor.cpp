/*
 * Runs a management tool by name and turns its outcome into an MCP tool result.
 * run_management_tool finds the tool in a static table, refuses argument names the tool does not
 * list, and calls its function. Most tools check their arguments, build a JSON body and send it
 * through the server's in-process dispatch, whose reply is then converted; a few read the model
 * manager or the router themselves. Helpers report bad arguments and missing services by throwing,
 * and run_management_tool turns those exceptions into error results, so a tool function needs no
 * handler of its own.
 */
#include "server/routes/mcp/mcp_management_executor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "nimbo/model_type.h"
#include "server/models/model_manager.h"
#include "server/recipes/model_info.h"
#include "server/router/router.h"
#include "server/services/model_json_view.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// Invalid UTF-8 is replaced instead of making `dump` throw, so text from a client or a model
// cannot stop a request or a result from being written.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// --- The internal request ----------------------------------------------------

// The request is made for the tool's call: its record's cancellation is the route's.
void send_internal_request(ServerContext* ctx, const CallRecord& call, const std::string& method,
                           const std::string& path, const json& body, httplib::Response& response) {
    // The dispatcher is an optional callback; calling an empty one would throw a less helpful
    // error.
    if (!ctx || !ctx->dispatch_internal) throw std::runtime_error("In-process route calls are not available");
    httplib::Request request;
    request.method = method;
    request.path = path;
    // A GET carries no body, so the empty object that its callers pass is ignored.
    if (method == "POST") {
        request.body = compact(body);
        request.set_header("Content-Type", "application/json");
    }
    // The reply is in `response` when this returns; the callers read it on the next line. An error
    // status is not thrown, so they must look at the status.
    ctx->dispatch_internal(request, response, call);
}

json post_route_json(ServerContext* ctx, const CallRecord& call, const std::string& path, const json& body) {
    httplib::Response response;
    send_internal_request(ctx, call, "POST", path, body, response);
    // Error replies take the same path as successes: the conversion marks them by their status.
    return route_reply_to_tool_result(response);
}

json get_route_json(ServerContext* ctx, const CallRecord& call, const std::string& path) {
    httplib::Response response;
    send_internal_request(ctx, call, "GET", path, json::object(), response);
    return route_reply_to_tool_result(response);
}

// Throws when the value does not start with a number or does not fit an int, which makes the whole
// tool call an error result. A missing header reads as an empty string and would throw too, so
// callers test for the header first.
int header_int(const httplib::Response& response, const char* name) {
    return std::stoi(response.get_header_value(name), nullptr, 10);
}

// Audio or image bytes as a native content block, base64 in both the block
// and the structured content.
json post_route_binary(ServerContext* ctx, const CallRecord& call, const std::string& path, const json& body,
                       const std::string& text, const std::string& default_mime) {
    httplib::Response response;
    send_internal_request(ctx, call, "POST", path, body, response);
    // A failed call must not be encoded as media, so its body goes through the JSON conversion,
    // which keeps the error message readable.
    if (response.status >= 400) return route_reply_to_tool_result(response);
    // The type named by the reply wins, then the caller's default, then the generic binary type.
    std::string mime = response.get_header_value("Content-Type");
    if (mime.empty()) mime = default_mime.empty() ? "application/octet-stream" : default_mime;
    // Raw bytes cannot stand in a JSON string, hence base64. The encoded data is about a third
    // larger than the body, and an audio or image result holds it twice.
    const std::string data = utils::base64_encode(response.body);

    json structured = {{"data_base64", data}, {"mime_type", mime}};
    // The model comes from the request body and so shows which one was asked for, including one
    // picked by default.
    if (const auto model = body.find("model"); model != body.end() && model->is_string()) structured["model"] = *model;
    // Raw PCM has no header of its own to describe it, so the rate and channel count are passed on
    // when the reply gives them. The comparison is exact: a type with parameters after `audio/pcm`
    // does not match.
    if (mime == "audio/pcm") {
        if (response.has_header("X-MOSS-Sample-Rate"))
            structured["sample_rate"] = header_int(response, "X-MOSS-Sample-Rate");
        if (response.has_header("X-MOSS-Channels")) structured["channels"] = header_int(response, "X-MOSS-Channels");
    }
    json block;
    if (mime.starts_with("audio/")) {
        block = {{"data", data}, {"mimeType", mime}, {"type", "audio"}};
    } else if (mime.starts_with("image/")) {
        block = {{"data", data}, {"mimeType", mime}, {"type", "image"}};
    } else {
        // For other types the content block is only the caller's short text, and the bytes are
        // found in the structured content alone.
        block = {{"text", text}, {"type", "text"}};
    }
    return {
        {"content", json::array({std::move(block)})}, {"isError", false}, {"structuredContent", std::move(structured)}};
}

// --- Arguments ---------------------------------------------------------------

void check_allowed_arguments(const json& arguments, const std::vector<std::string>& allowed) {
    // This test must come first, because the loop and the tools behind it look up arguments by
    // key.
    if (!arguments.is_object()) throw std::invalid_argument("Tool arguments must be an object");
    for (const auto& [key, value] : arguments.items()) {
        // Only names are checked here, and values are left to each tool. Refusing an unknown name
        // shows the caller a misspelt option that would otherwise be silently ignored.
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            throw std::invalid_argument("Unknown argument: " + key);
        }
    }
}

std::string require_string_argument(const json& arguments, const std::string& name) {
    const auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string())
        throw std::invalid_argument("Missing or non-string argument: " + name);
    // Callers get the trimmed value: "  my-model " becomes "my-model", and a string of spaces is
    // refused as empty.
    std::string value = utils::trim(it->get<std::string>(), " \t\n\v\f\r");
    if (value.empty()) throw std::invalid_argument("Argument must not be empty: " + name);
    return value;
}

// Accepts each JSON form of a whole number that fits int64, so 4096 and 4096.0 both give 4096,
// while 4096.5 and "4096" are refused. The sign is not checked here: -1 passes.
std::int64_t parse_ctx_size(const json& value) {
    // Unsigned values must be tested first, because `is_number_integer` is also true for them.
    // Without this branch 9223372036854775808 would turn negative in the conversion to int64.
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw std::invalid_argument("ctx_size exceeds int64 range");
        }
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 itself is out of range; -2^63 is the smallest int64.
        if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
            number >= 9223372036854775808.0) {
            throw std::invalid_argument("ctx_size must be an int64-representable integer");
        }
        return static_cast<std::int64_t>(number);
    }
    throw std::invalid_argument("ctx_size must be an integer");
}

// Copies the argument into the body when present, after an optional type check.
void copy_argument(const json& arguments, json& body, const std::string& name, bool (json::*is_type)() const = nullptr,
                   const std::string& type_fault = "") {
    const auto it = arguments.find(name);
    // An absent argument leaves the key out of the body altogether, so the route sees it as not
    // given instead of as `null`.
    if (it == arguments.end()) return;
    // Without a type check the value is copied as it is, and judging it is left to the route.
    if (is_type && !((*it).*is_type)()) throw std::invalid_argument(type_fault);
    body[name] = *it;
}

// Looks in three places in turn: the caller's own choice, the models already loaded, then the
// downloaded ones. Loaded models come first because using one avoids a load. Throws when none of
// them gives a name.
std::string default_model_for_type(ServerContext* ctx, const json& arguments, ModelType type,
                                   const std::string& label) {
    if (const auto it = arguments.find("model"); it != arguments.end()) {
        if (!it->is_string()) throw std::invalid_argument("model must be a string");
        // An empty string counts as no choice and falls through to the search; a name that is
        // given is not checked for existence or type here.
        if (!it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    }
    // The loaded models are described as JSON with their type as text, so the wanted type is
    // converted once for the comparison. The downloaded models below carry the enum itself.
    const std::string type_name = model_type_to_string(type);
    if (ctx->router) {
        for (const json& record : ctx->router->get_all_loaded_models_info()) {
            const std::string name = record.value("model_name", std::string());
            // The first match wins. Records without a type or a name are passed over, since
            // `value` gives an empty string for a missing key.
            if (record.value("type", std::string()) == type_name && !name.empty()) return name;
        }
    }
    if (ctx->model_manager) {
        for (const auto& [name, model] : ctx->model_manager->get_downloaded_models()) {
            if (model.type == type) return name;
        }
    }
    throw std::invalid_argument("No loaded/downloaded " + label +
                                " model is available; pass an explicit model or pull one first");
}

// --- The tools ---------------------------------------------------------------

ModelManager& models_of(ServerContext* ctx) {
    if (!ctx->model_manager) throw std::runtime_error("The model manager is not available");
    return *ctx->model_manager;
}

// An ordinary error result instead of an exception, so that it can carry `model_name` as a field.
// Both fields use the excerpt, not the name as it was sent.
json model_not_found(const std::string& name) {
    const std::string quoted = log::excerpt(name);
    return make_tool_result({{"error", "Model not found: " + quoted}, {"model_name", quoted}}, true, "");
}

json get_model_info(ServerContext* ctx, const json& arguments, const CallRecord&) {
    const std::string name = require_string_argument(arguments, "model_name");
    ModelManager& models = models_of(ctx);
    // Checked before the name is resolved, so that an unknown name gives the not-found result.
    if (!models.model_exists(name)) return model_not_found(name);
    if (!ctx->model_json_view) throw std::runtime_error("The model view is not available");
    // The caller may use another form of the name, so it is resolved first and the info is looked
    // up under the resolved one.
    const ModelInfo info = models.get_model_info(models.resolve_model_name(name));
    std::string shown = models.display_name(info.name);
    // Falls back to the caller's own spelling, so `model_name` in the result is never empty.
    if (shown.empty()) shown = name;
    json object = ctx->model_json_view->model_to_json(shown, info, 0, false);
    object["model_name"] = shown;
    return make_tool_result(object, false, "");
}

// Flattens `options` into the load body: {"options": {"ctx_size": 8192}} ends up as a top-level
// `ctx_size` of 8192. It runs after the other fields are set, so each key that could overwrite one
// of them has to be refused here.
void add_load_options(const json& arguments, json& body) {
    const auto options = arguments.find("options");
    if (options == arguments.end()) return;
    if (!options->is_object()) throw std::invalid_argument("options must be an object");
    for (const auto& [key, value] : options->items()) {
        // Letting these through would allow `options` to change which model is loaded, turn on the
        // saving of options, or get round the boolean check on `pinned`.
        if (key == "model" || key == "model_name" || key == "save_options" || key == "pinned") {
            throw std::invalid_argument("options must contain recipe options only; reserved key: " + key);
        }
        if (key == "ctx_size") {
            // Two values would leave it unclear which one counts, so the call is refused even when
            // they are equal.
            if (arguments.contains("ctx_size")) {
                throw std::invalid_argument("ctx_size must be provided either at top level or in options, not both");
            }
            body[key] = parse_ctx_size(value);
        } else {
            // Other recipe options are passed on with no check of name or type; the load route has
            // to judge them.
            body[key] = value;
        }
    }
}

json load_model(ServerContext* ctx, const json& arguments, const CallRecord& call) {
    // A load through MCP never saves its options.
    json body = {{"model_name", require_string_argument(arguments, "model_name")}, {"save_options", false}};
    // The number is parsed even though it could be copied, so that a value such as 4096.0 reaches
    // the route as an integer.
    if (const auto it = arguments.find("ctx_size"); it != arguments.end()) body["ctx_size"] = parse_ctx_size(*it);
    copy_argument(arguments, body, "pinned", &json::is_boolean, "pinned must be a boolean");
    add_load_options(arguments, body);
    return post_route_json(ctx, call, "/api/v1/load", body);
}

json unload_model(ServerContext* ctx, const json& arguments, const CallRecord& call) {
    // The name is never empty, so this tool cannot unload every model.
    return post_route_json(ctx, call, "/api/v1/unload",
                           {{"model_name", require_string_argument(arguments, "model_name")}});
}

json pull_model(ServerContext* ctx, const json& arguments, const CallRecord& call) {
    // Streaming is turned off because the reply is converted as one JSON document, and the tool
    // returns a single result.
    json body = {{"model_name", require_string_argument(arguments, "model_name")}, {"stream", false}};
    for (const char* name : {"checkpoint", "recipe", "source"}) {
        copy_argument(arguments, body, name, &json::is_string, std::string(name) + " must be a string");
    }
    copy_argument(arguments, body, "do_not_upgrade", &json::is_boolean, "do_not_upgrade must be a boolean");
    return post_route_json(ctx, call, "/api/v1/pull", body);
}

json delete_model(ServerContext* ctx, const json& arguments, const CallRecord& call) {
    const std::string name = require_string_argument(arguments, "model_name");
    const auto confirm = arguments.find("confirm");
    // Only the boolean `true` confirms; the string "true" and the number 1 do not. This comes
    // before the lookup, so an unconfirmed call gets the same answer whether or not the model
    // exists.
    if (confirm == arguments.end() || !confirm->is_boolean() || !confirm->get<bool>()) {
        return make_tool_result(
            {{"error", "Deletion requires confirm=true"}, {"model_name", name}, {"required", "confirm=true"}}, true,
            "");
    }
    if (!models_of(ctx).model_exists(name)) return model_not_found(name);
    return post_route_json(ctx, call, "/api/v1/delete", {{"model_name", name}});
}

// Reads the router without a request to a route, so the result has no `http_status`. With nothing
// loaded, `count` is 0 and the call still succeeds.
json get_loaded_models(ServerContext* ctx, const json&, const CallRecord&) {
    if (!ctx->router) throw std::runtime_error("The router is not available");
    const json models = ctx->router->get_all_loaded_models_info();
    return make_tool_result({{"count", models.size()}, {"models", models}}, false, "");
}

json get_server_health(ServerContext* ctx, const json&, const CallRecord& call) {
    return get_route_json(ctx, call, "/api/v1/health");
}

json get_system_info(ServerContext* ctx, const json&, const CallRecord& call) {
    return get_route_json(ctx, call, "/api/v1/system-info");
}

// Uses the same route as get_system_info but returns only the parts about backends, so the caller
// need not read the full report.
json list_backends(ServerContext* ctx, const json&, const CallRecord& call) {
    httplib::Response response;
    send_internal_request(ctx, call, "GET", "/api/v1/system-info", json::object(), response);
    if (response.status >= 400) return route_reply_to_tool_result(response);
    // A reply that is not JSON throws here and becomes an error result in run_management_tool.
    const json info = json::parse(response.body);
    // `recipes` is the point of this tool, so its absence is an error. The two other fields are
    // optional and fall back to `false` and an empty list.
    if (!info.is_object() || !info.contains("recipes")) {
        return make_tool_result({{"error", "Backend recipe detection unavailable: recipes missing from system-info"}},
                                true, "");
    }
    return make_tool_result({{"no_fetch_executables", info.value("no_fetch_executables", json(false))},
                             {"recipes", info["recipes"]},
                             {"unavailable_recipes", info.value("unavailable_recipes", json::array())}},
                            false, "");
}

json install_backend(ServerContext* ctx, const json& arguments, const CallRecord& call) {
    const std::string recipe = require_string_argument(arguments, "recipe");
    // Both names are required, since the route is told the recipe and the backend as separate
    // fields. Streaming is off for the same reason as in pull_model.
    json body = {{"backend", require_string_argument(arguments, "backend")}, {"recipe", recipe}, {"stream", false}};
    copy_argument(arguments, body, "force", &json::is_boolean, "force must be a boolean");
    return post_route_json(ctx, call, "/api/v1/install", body);
}

json generate_audio(ServerContext* ctx, const json& arguments, const CallRecord& call) {
    // The model is settled before the prompt is checked, so with both missing the caller hears
    // about the model first.
    const std::string model = default_model_for_type(ctx, arguments, ModelType::AudioGeneration, "audio-generation");
    json body = {{"model", model}, {"prompt", require_string_argument(arguments, "prompt")}};
    // These are copied without a type check, so a wrong type is reported by the route and not by
    // this tool.
    for (const char* name : {"duration", "steps", "cfg", "seed", "lyrics", "vocal_language", "response_format"}) {
        copy_argument(arguments, body, name);
    }
    return post_route_binary(ctx, call, "/api/v1/audio/generations", body, "Generated audio.", "audio/wav");
}

// The MIME type of a speech reply that names none, by the requested format.
std::string speech_mime(const json& body) {
    // `mp3` is left out because it shares the fallback at the end with unknown formats.
    static const std::map<std::string, std::string> kTypes = {{"wav", "audio/wav"},
                                                              {"opus", "audio/ogg"},
                                                              {"aac", "audio/aac"},
                                                              {"flac", "audio/flac"},
                                                              {"pcm", "audio/l16"}};
    const auto format = body.find("response_format");
    // A missing or non-string format counts as `mp3`. The lookup is case-sensitive: "opus" gives
    // audio/ogg, but "OPUS" gives audio/mpeg.
    const std::string name = format != body.end() && format->is_string() ? format->get<std::string>() : "mp3";
    const auto it = kTypes.find(name);
    return it != kTypes.end() ? it->second : "audio/mpeg";
}

json text_to_speech(ServerContext* ctx, const json& arguments, const CallRecord& call) {
    const std::string model = default_model_for_type(ctx, arguments, ModelType::Tts, "TTS");
    json body = {{"input", require_string_argument(arguments, "input")}, {"model", model}, {"stream", false}};
    for (const char* name : {"voice", "speed", "response_format"}) copy_argument(arguments, body, name);
    // speech_mime reads `response_format` from the body, so the copying above must be done first.
    // Its answer matters only when the reply has no Content-Type.
    return post_route_binary(ctx, call, "/api/v1/audio/speech", body, "Generated speech audio.", speech_mime(body));
}

// One table row: the name a client calls, the argument names it may pass, and the function that
// runs it. Plain function pointers are enough because the tools keep no state.
struct ManagementTool {
    const char* name;
    std::vector<std::string> allowed;
    json (*run)(ServerContext*, const json&, const CallRecord&);
};

// Built once on first use and shared by later calls. A new argument must be added to its row as
// well as read in the tool function, or the call is refused before the function runs. An empty
// list refuses every argument.
const std::vector<ManagementTool>& management_tools() {
    static const std::vector<ManagementTool> kTools = {
        {"nimbari_get_model_info", {"model_name"}, get_model_info},
        {"nimbari_load_model", {"model_name", "ctx_size", "pinned", "options"}, load_model},
        {"nimbari_unload_model", {"model_name"}, unload_model},
        {"nimbari_pull_model", {"model_name", "checkpoint", "recipe", "source", "do_not_upgrade"}, pull_model},
        {"nimbari_delete_model", {"model_name", "confirm"}, delete_model},
        {"nimbari_get_loaded_models", {}, get_loaded_models},
        {"nimbari_get_server_health", {}, get_server_health},
        {"nimbari_get_system_info", {}, get_system_info},
        {"nimbari_list_backends", {}, list_backends},
        {"nimbari_install_backend", {"recipe", "backend", "force"}, install_backend},
        {"nimbari_generate_audio",
         {"prompt", "model", "duration", "steps", "cfg", "seed", "lyrics", "vocal_language", "response_format"},
         generate_audio},
        {"nimbari_text_to_speech", {"input", "model", "voice", "speed", "response_format"}, text_to_speech},
    };
    return kTools;
}

// Picks the most readable line for the text block: a string `error`, then `error.message`, then a
// string `message`, then the whole value as compact JSON. So {"error": {"message": "busy"}} shows
// "busy", while {"count": 2} is shown in full.
std::string tool_result_text(const json& value) {
    if (value.is_object()) {
        if (const auto error = value.find("error"); error != value.end()) {
            if (error->is_string()) return error->get<std::string>();
            if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
                return (*error)["message"].get<std::string>();
            }
        }
        if (const auto message = value.find("message"); message != value.end() && message->is_string()) {
            return message->get<std::string>();
        }
    }
    if (value.is_string()) return value.get<std::string>();
    return compact(value);
}

}  // namespace

json make_tool_result(const json& value, bool error, const std::string& text) {
    // Structured content has to be an object, so a list such as [1, 2] becomes {"result": [1, 2]}.
    // The text is made from this wrapped form.
    const json structured = value.is_object() ? value : json{{"result", value}};
    return {
        {"content", json::array({{{"text", text.empty() ? tool_result_text(structured) : text}, {"type", "text"}}})},
        {"isError", error},
        {"structuredContent", structured}};
}

json route_reply_to_tool_result(const httplib::Response& response) {
    json value = json::object();
    if (!response.body.empty()) {
        // Parses without exceptions, so a plain-text reply is kept under `body` instead of failing
        // the tool call. An empty reply stays an empty object.
        value = json::parse(response.body, nullptr, false);
        if (value.is_discarded()) value = {{"body", response.body}};
    }
    // Must come before the status is added, because a key can only be set on an object. A reply of
    // [1, 2] with status 200 gives {"result": [1, 2], "http_status": 200}.
    if (!value.is_object()) value = {{"result", value}};
    // httplib starts a response with a negative status, so this leaves the field out when the
    // route set none; such a reply also counts as a success below.
    if (response.status > 0) value["http_status"] = response.status;
    return make_tool_result(value, response.status >= 400, "");
}

// The argument check and the tool both run inside the `try`, so a refused argument, a missing
// service and a failed parse are all reported in the same form.
json run_management_tool(ServerContext* ctx, const std::string& tool, const json& arguments, const CallRecord& call) {
    try {
        for (const ManagementTool& entry : management_tools()) {
            if (tool != entry.name) continue;
            check_allowed_arguments(arguments, entry.allowed);
            return entry.run(ctx, arguments, call);
        }
        // Reached only when no row matched, since a match returns from inside the loop.
        return make_tool_result({{"error", "Unknown Nimbari server tool: " + tool}}, true, "");
    } catch (const std::exception& e) {
        return make_tool_result({{"error", e.what()}}, true, "");
    }
}

}  // namespace nimbo
