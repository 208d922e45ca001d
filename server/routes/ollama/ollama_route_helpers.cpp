/*
 * Holds the steps the chat and generate routes share, from describing their arguments and answers
 * to writing the replies. A request's keep_alive can be refused, or can turn the request into an
 * unload; otherwise the model is loaded and the output goes back as one JSON object or as
 * newline-delimited lines. The `chat` flag picks between the two body shapes, "message" or
 * "response". Functions named refuse_ return true once they have written the error, so the caller
 * must stop there, whereas load_for_ollama returns false in that case.
 */
#include "server/routes/ollama/ollama_route_helpers.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/backend_replies.h"
#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/core/route_helpers.h"
#include "server/core/route_request.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/ollama/ollama_counts.h"
#include "server/routes/ollama/ollama_keep_alive.h"
#include "server/server_context.h"
#include "server/service_errors.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/services/gateway_conversion/gateway_loading.h"
#include "server/services/gateway_conversion/ollama_conversion.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The sampling keys: name, schema, description of the top-level copy.
struct SamplingKey {
    const char* name;
    json schema;
    const char* description;
};
// A function's own, since routes of other files read the keys while their
// static records are built.
const std::vector<SamplingKey>& sampling_keys() {
    // One table feeds both the "options" schema and the top-level arguments, so a key added here
    // appears in both with the same range.
    static const std::vector<SamplingKey> keys = {
        {"temperature", ollama_nullable_schema("number", {{"minimum", 0}}), "Sampling temperature, `0` or more."},
        {"top_p", ollama_nullable_schema("number", {{"minimum", 0}, {"maximum", 1}}),
         "Nucleus sampling, from `0` to `1`."},
        {"seed", ollama_nullable_schema("integer", json::object()), "Random seed for reproducible output."},
        {"stop",
         {{"type", json::array({"string", "array", "null"})}, {"items", kStringSchema}},
         "A text, or texts, that end the output."},
        {"num_predict", ollama_nullable_schema("integer", {{"minimum", -2}, {"maximum", 2147483647}}),
         "Most tokens to generate: `-1` without limit, `-2` until the context is full."},
        {"repeat_penalty", ollama_nullable_schema("number", {{"minimum", 0}}),
         "From `1.0` to `2.0`: `1.0` applies no penalty, and higher values discourage repetition."},
    };
    return keys;
}

// Serves the log lines of load and unload, which run for both routes.
const char* text_route_path(bool chat) { return chat ? "/api/chat" : "/api/generate"; }

}  // namespace

json ollama_text_answer_schema(const json& properties) {
    json schema =
        object_schema({{"model", described(kStringSchema, "The model that generated the response.")},
                       {"created_at", described(kStringSchema, std::string("Always `") + kOllamaCreatedAt + "`.")}},
                      {"model", "created_at", "done"});
    // Each update replaces members of the same name, so the count members win over the route's
    // own, and those win over the two set above. "done" is required but has no schema until
    // `properties` brings one.
    schema["properties"].update(properties);
    schema["properties"].update(ollama_count_properties());
    return schema;
}

// Works on its own copy of `bounds`: "integer" with {"minimum": 1} becomes {"minimum": 1, "type":
// ["integer", "null"]}.
json ollama_nullable_schema(const char* type, json bounds) {
    bounds["type"] = json::array({type, "null"});
    return bounds;
}

json ollama_options_schema(const json& extra) {
    json properties = {{"num_ctx", ollama_nullable_schema("integer", {{"minimum", 1}})}};
    for (const SamplingKey& key : sampling_keys()) properties[key.name] = key.schema;
    // Merged last, so a member of `extra` replaces a sampling key or num_ctx of the same name; a
    // null `extra` adds nothing.
    if (extra.is_object()) properties.update(extra);
    return {{"type", "object"}, {"properties", std::move(properties)}};
}

const std::vector<RouteArg>& ollama_top_level_sampling_args() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<RouteArg> args = [] {
        std::vector<RouteArg> out;
        for (const SamplingKey& key : sampling_keys()) {
            out.push_back(
                body_arg(key.name, key.schema, std::string(key.description) + " Wins over the same key of `options`."));
        }
        return out;
    }();
    return args;
}

// Set after the caller filled the record, so an error format given in `spec` is overwritten.
RouteSpec ollama_route_spec(RouteSpec spec) {
    spec.error_format = ErrorFormat::Plain;
    return spec;
}

RouteSpec ollama_text_route_spec(RouteSpec spec, const std::function<json(bool)>& schema,
                                 const RouteErrorDoc& refusal) {
    // `schema` is called twice: with false for the whole answer, with true for one line of the
    // stream.
    spec.responses = {{ResponseFormat::Json, schema(false)},
                      {ResponseFormat::JsonLines,
                       {{"description", "One JSON object per line."},
                        {"oneOf", json::array({schema(true), ollama_stream_error_schema()})}}}};
    spec.errors = concat_error_docs({{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, refusal,
                                      kNoImagesError, kFormatNotAppliedError},
                                     gateway_load_error_docs(),
                                     {kGatewayRefusedError, kGatewayBackendError, kUnexpectedError}});
    return ollama_route_spec(std::move(spec));
}

std::vector<RouteArg> with_ollama_sampling_args(std::vector<RouteArg> args, const std::string& except) {
    for (const RouteArg& arg : ollama_top_level_sampling_args())
        if (arg.name != except) args.push_back(arg);
    return args;
}

// An absent or unreadable keep_alive is false here too, so a false result does not show that the
// value was valid; refuse_bad_keep_alive settles that. "0h0m" sums to 0 and unloads, "-1" does
// not.
bool is_unload_request(const RouteRequest& request) {
    const std::optional<double> seconds = ollama_keep_alive_seconds(request.get(kKeepAliveArg));
    return seconds && *seconds == 0;
}

bool refuse_bad_keep_alive(const RouteRequest& request, httplib::Response& response) {
    const json& keep_alive = request.get(kKeepAliveArg);
    // Null needs its own test because the parser returns nothing for it, just as it does for a bad
    // text.
    if (keep_alive.is_null() || ollama_keep_alive_seconds(keep_alive)) return false;
    // The value is echoed with invalid UTF-8 replaced, since a strict dump would throw on it while
    // the error is being written.
    write_plain_error(response, kInvalidArgumentError,
                      "keep_alive must be a number of seconds or a duration such as \"5m\", not " +
                          keep_alive.dump(-1, ' ', false, json::error_handler_t::replace));
    return true;
}

json ollama_empty_answer(const std::string& model, bool chat, const char* done_reason) {
    json answer = {{"model", model}, {"created_at", kOllamaCreatedAt}, {"done", true}, {"done_reason", done_reason}};
    if (chat) {
        answer["message"] = {{"role", "assistant"}, {"content", ""}};
    } else {
        answer["response"] = "";
    }
    return answer;
}

void answer_ollama_unload(const ServerContext& ctx, httplib::Response& response, const std::string& model, bool chat) {
    // Checked before the name, so a loaded model can be unloaded even when the name check would
    // refuse it.
    const bool loaded = ctx.router->is_model_loaded(model);
    // A mistyped name would otherwise be told it was unloaded.
    if (!loaded && refuse_unknown_gateway_model(ctx, model, ErrorFormat::Plain, response)) return;
    LOG_INFO(kOllamaTag) << "POST " << text_route_path(chat) << " - Unloading model: " << log::excerpt(model);
    // A model another request is evicting is not found loaded, yet may stay loaded: the router settles it.
    try {
        // Only the not-loaded exception is absorbed; other failures leave this function, and no
        // answer is written.
        ctx.router->unload_model(model);
    } catch (const ModelNotLoadedException&) {
        // Not loaded, or gone with that eviction: unloaded either way.
    }
    write_ollama_json(response, ollama_empty_answer(model, chat, "unload"));
}

bool load_for_ollama(const ServerContext& ctx, RouteRequest& request, const std::string& model,
                     httplib::Response& response) {
    // A named local, because the call below may refer to it until loading ends. The call record is
    // passed by address, which is why `request` is not const.
    const nlohmann::json options = ollama_request_load_options(request);
    return ensure_loaded_for_gateway(
        ctx, {.model = model, .options = options, .format = ErrorFormat::Plain, .call = &request.call}, response);
}

void write_ollama_load_answer(const RouteRequest& request, httplib::Response& response, const std::string& model,
                              bool chat) {
    LOG_INFO(kOllamaTag) << "POST " << text_route_path(chat) << " - Loaded model: " << log::excerpt(model);
    const json answer = ollama_empty_answer(model, chat, "load");
    // The single streamed line keeps "done": true, so a client reading up to the first finished
    // line ends there.
    if (!ollama_stream_flag(request)) return write_ollama_json(response, answer);
    response.status = 200;
    response.set_content(answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", kNdjsonContentType);
}

bool refuse_images_without_vision(const ServerContext& ctx, const std::string& model, httplib::Response& response) {
    // An unknown model is not refused for its images; the caller goes on, and the name has to be
    // dealt with elsewhere. The test also guards the info lookup below.
    if (!ctx.model_manager->model_exists(model)) return false;
    const ModelInfo info = ctx.model_manager->get_model_info(model);
    // One reason is enough to let the images through: a recipe without the llama_server_extensions
    // trait, a "vision" label, or an "mmproj" checkpoint.
    if (!backends::recipe_trait(info.recipe, &backends::RecipeDef::llama_server_extensions) ||
        has_label(info.labels, "vision") || !info.checkpoint("mmproj").empty())
        return false;
    write_plain_error(response, kNoImagesError, "\"" + model + "\" does not support images");
    return true;
}

// Values other than an object or "json" leave `backend_request` unchanged.
void apply_ollama_format(const json& format, bool chat, json& backend_request) {
    if (format.is_null() || format == "") return;
    if (!format.is_object() && format != "json") return;
    // "json" asks for any JSON object.
    const json schema = format.is_object() ? format : json{{"type", "object"}};
    // A completion gets "json" as the schema {"type": "object"}. A chat has a response format of
    // its own for that, so there `schema` is used only when the client sent an object.
    if (!chat) {
        backend_request["json_schema"] = schema;
    } else if (format.is_object()) {
        backend_request["response_format"] = {{"type", "json_schema"},
                                              {"json_schema", {{"name", "format"}, {"schema", schema}}}};
    } else {
        backend_request["response_format"] = {{"type", "json_object"}};
    }
}

bool write_ollama_answer_error(const json& answer, bool formatted, httplib::Response& response) {
    if (!formatted || !answer.is_object() || !answer.contains("error"))
        return write_ollama_backend_error(answer, response);
    const int status = backend_error_status(answer, 500);
    // Only 400 to 499 is put down to the format; a 503, for example, takes the ordinary path even
    // when a format was sent.
    if (status < 400 || status >= 500) return write_ollama_backend_error(answer, response);
    LOG_WARNING(kOllamaTag) << "The backend could not apply the requested format: "
                            << log::excerpt(backend_stream_error_message(answer["error"]), log::kMaxQuotedMessage);
    write_plain_error(response, kFormatNotAppliedError,
                      "the model cannot apply the requested format: " + backend_stream_error_message(answer["error"]));
    return true;
}

// `answer` is a copy, so its "done" can be changed here. `final_line` is sent as given and must
// already carry "done": true.
void write_ollama_two_lines(httplib::Response& response, json answer, const json& final_line) {
    answer["done"] = false;
    const auto dump = [](const json& line) { return line.dump(-1, ' ', false, json::error_handler_t::replace); };
    response.status = 200;
    response.set_content(dump(answer) + "\n" + dump(final_line) + "\n", kNdjsonContentType);
}

std::string ollama_model_name(const ServerContext* ctx, const RouteRequest& request, const RouteArg& model_arg) {
    return resolve_model_name(ctx, json_string_or(request, model_arg, ""), true);
}

json ollama_request_load_options(const RouteRequest& request) {
    return ollama_load_options(request.get(kOllamaOptionsArg), request.get(kCtxSizeExtensionArg));
}

bool ollama_stream_flag(const RouteRequest& request) {
    const json& stream = request.get(kNdjsonStreamArg);
    // get<bool> throws on any other JSON type, so the argument must have been checked as a boolean
    // or null before this.
    return stream.is_null() ? true : stream.get<bool>();
}

void write_ollama_json(httplib::Response& response, const json& answer) { write_json_answer(response, 200, answer); }

namespace {

// OpenAI-style streams can send a chunk with an empty "choices" array that carries only usage;
// such a chunk has no text to turn into a line.
bool has_choices(const json& chunk) {
    if (!chunk.is_object()) return false;
    const auto choices = chunk.find("choices");
    return choices != chunk.end() && choices->is_array() && !choices->empty();
}

}  // namespace

void begin_ollama_stream(const RouteRequest& request, httplib::Response& response, ChunkMapper map_chunk,
                         FinalLineMaker final_line, StreamProducer run) {
    // The callables are moved into the handler so that it owns them and does not depend on this
    // function's arguments. Inside it, `lines` and `last` share `reason` by reference: the first
    // records it, the second reads it, so the final line must be made after the chunks.
    begin_sse_response(
        request, response,
        [map_chunk = std::move(map_chunk), final_line = std::move(final_line), run = std::move(run)](
            const std::string& body, httplib::DataSink& sink, CallRecord& call) {
            // The finish reason of this stream, held back for the final line.
            std::string reason = "stop";
            const ChunkMapper lines = [&](const json& chunk) -> json {
                // Null stands for no line.
                if (!has_choices(chunk)) return nullptr;
                json line = map_chunk(chunk);
                // value() throws on anything but an object, so `map_chunk` must return one for
                // each chunk that has choices. A line with "done": true and reason "length" goes
                // out with "done": false and no reason, and "length" appears on the final line.
                if (line.value("done", false)) {
                    if (const auto it = line.find("done_reason"); it != line.end() && it->is_string())
                        reason = it->get<std::string>();
                    line["done"] = false;
                    line.erase("done_reason");
                }
                return line;
            };
            const FinalLineMaker last = [&](std::int32_t prompt_tokens, std::int32_t completion_tokens) {
                json line = final_line(prompt_tokens, completion_tokens);
                // Replaces any reason `final_line` set itself.
                line["done_reason"] = reason;
                return line;
            };
            relay_openai_stream(body, sink, lines, last, run, call);
        },
        kNdjsonContentType);
}

}  // namespace nimbo
