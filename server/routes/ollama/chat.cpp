// POST /api/chat: the next assistant message in the Ollama wire format, run
// as an OpenAI chat completion and converted back, whole or streamed as
// newline-delimited JSON. An empty conversation with keep_alive 0 unloads
// the model.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/ollama/chat_conversion.h"
#include "server/routes/ollama/ollama_counts.h"
#include "server/routes/ollama/ollama_route_helpers.h"
#include "server/routes/ollama/ollama_routes.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/services/gateway_conversion/ollama_conversion.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

inline const RouteErrorDoc kNotAChatModelError{
    ErrorKind::InvalidRequest, "",
    "`model` is any model other than an LLM, such as an image, embedding or transcription model, which is checked "
    "before it loads"};

// The message object closes without a list of required names, so a message lacking role or content
// passes. Within a tool call, a function that is given has to have a name.
inline const RouteArg kChatMessagesArg = body_arg(
    "messages",
    array_schema(object_schema(
        {{"role", kStringSchema},
         {"content", types_schema({"string", "null"})},
         {"images", ollama_nullable_schema("array", {{"items", kStringSchema}})},
         // What llama-server would fail on as its own error.
         {"tool_calls",
          array_schema(object_schema({{"function", object_schema({{"name", kStringSchema}}, {"name"})}}))}})),
    "The conversation so far. Each message is an object with a `role` (`user` when absent) and `content`, optional "
    "`images` (base64 strings) and "
    "`tool_calls`, and on `tool` messages a `tool_name` or `tool_call_id`.");
inline const RouteArg kChatOptionsArg = body_arg(
    "options", ollama_options_schema(nullptr),
    "Sampling options: `temperature`, `top_p`, `seed`, `stop`, `num_predict` (maximum generated tokens) and "
    "`repeat_penalty`. The same keys at the top level win. `num_ctx` sets the context size when this request loads "
    "the model, unless `ctx_size` is sent. Other keys are ignored.",
    {.supported = Support::Partial});
inline const RouteArg kChatFormatArg =
    body_arg("format", types_schema({"string", "object"}),
             "`json` constrains the reply to a JSON object, a JSON schema to that schema. "
             "A model whose backend cannot apply it answers `400`; a streamed request "
             "with a format gets the whole message at once.",
             {.supported = Support::Partial});
// The list mixes JSON booleans with texts, so true is accepted while the text "true" is not among
// the values.
inline const RouteArg kChatThinkArg =
    body_arg("think",
             json{{"type", json::array({"boolean", "string"})},
                  {"enum", json::array({true, false, "low", "medium", "high", "max"})}},
             "`true`, `false`, `low`, `medium`, `high` or `max`. Not applied: reasoning models think regardless. Qwen3 "
             "models "
             "skip their reasoning when the prompt ends with `/no_think`.",
             {.supported = Support::NotAvailable});
// An empty schema constrains nothing, so a bad duration is not caught by it. handle_chat leaves
// that to refuse_bad_keep_alive.
inline const RouteArg kChatKeepAliveArg =
    body_arg("keep_alive", json::object(),
             "A number of seconds or a duration such as `5m`. A duration of `0` (`0`, "
             "`\"0\"`, `\"0s\"`) with no messages unloads the model, answering with the "
             "done reason `unload`; other durations are accepted and not applied.");

// Describes the whole answer or, with stream_line set, one line of the stream. Both start from the
// same members, and the line variant then replaces the texts that differ.
json chat_response_schema(bool stream_line) {
    json schema = ollama_text_answer_schema(
        {{"message",
          described(
              object_schema(
                  {{"role", described(kStringSchema, "Always `assistant`.")},
                   {"content", described(kStringSchema, "The message text.")},
                   {"thinking", described(kStringSchema, "Reasoning models only: the model's thinking.")},
                   {"tool_calls", described(kArraySchema, "Calls to the request's tools, with arguments as objects.")}},
                  {"role", "content"}),
              "The assistant's message; in a streamed line, the next piece of it.")},
         {"done",
          described(kBooleanSchema,
                    "`false` while the message streams; `true` once it ends, and on a response that is not streamed.")},
         {"done_reason", described(kStringSchema,
                                   "`stop`, `length`, `tool_calls`, `load` after a request without messages, or "
                                   "`unload` after an unload request.")}});
    // Refers into schema, so the assignments below change the schema itself. It stays good after
    // title and description are added, because nlohmann::json keeps its members in a map whose
    // elements do not move. An ordered_json could move them.
    json& properties = schema["properties"];
    properties["prompt_eval_duration"]["description"] =
        "Prompt processing time in nanoseconds, when the backend reports timings; otherwise `0`.";
    properties["eval_duration"]["description"] =
        "Generation time in nanoseconds, when the backend reports timings; otherwise `0`.";
    if (!stream_line) return schema;
    schema["title"] = "Line";
    schema["description"] =
        "Each line carries the next message piece with `done: false`. The last line has `done: true`, the real "
        "`done_reason` and the token counts, which are `0` when the backend reports no usage.";
    // Timings in a stream depend on the path taken: answer_whole_stream converts a complete
    // backend answer, while the final line of begin_stream is built from the two token counts
    // alone.
    properties["prompt_eval_duration"]["description"] =
        "Prompt processing time in nanoseconds on a request with tools, when the backend reports timings; otherwise "
        "`0`.";
    properties["eval_duration"]["description"] =
        "Generation time in nanoseconds on a request with tools, when the backend reports timings; otherwise `0`.";
    return schema;
}

// The last line of the tools-with-streaming answer, from the converted answer.
json tools_final_line(const json& converted, const std::string& model) {
    // The content is empty because the text and any tool calls have gone out in the line before. A
    // missing done_reason is reported as stop.
    json line = {{"model", model},
                 {"created_at", kOllamaCreatedAt},
                 {"message", {{"role", "assistant"}, {"content", ""}}},
                 {"done", true},
                 {"done_reason", converted.value("done_reason", std::string("stop"))}};
    // A count the converted answer lacks is written as 0, so the final line has the same members
    // whatever the backend reported.
    for (const char* key : kOllamaCountKeys)
        line[key] = converted.contains(key) ? converted[key].get<std::int64_t>() : 0;
    return line;
}

// One image in any message is enough, including an earlier turn of the conversation. An images
// member that is null or an empty list does not count, and neither does an entry that is not an
// object.
bool has_images(const json& messages) {
    if (!messages.is_array()) return false;
    for (const json& message : messages) {
        if (!message.is_object()) continue;
        const auto images = message.find("images");
        if (images != message.end() && images->is_array() && !images->empty()) return true;
    }
    return false;
}

// An empty tools list counts as none, so such a request can still be streamed piece by piece.
bool has_tools(const RouteRequest& request) {
    const json& tools = request.get(kToolsArg);
    return tools.is_array() && !tools.empty();
}

// chat_response_schema is handed over as a function, not as a finished schema, since it has a
// variant for the whole answer and one for a streamed line.
RouteSpec chat_spec() {
    return ollama_text_route_spec(
        {.id = "ollama.chat",
         .methods = {"POST"},
         .paths = {"/api/chat"},
         .prefixes = PathScope::Root,
         .args = with_ollama_sampling_args({kNonEmptyModelArg, kChatMessagesArg, kNdjsonStreamArg, kChatOptionsArg,
                                            kToolsArg, kChatFormatArg, kChatThinkArg, kChatKeepAliveArg,
                                            kCtxSizeExtensionArg})},
        chat_response_schema, kNotAChatModelError);
}

// Returns true once it has written the error, and the caller then has to return without writing
// anything more.
bool refuse_non_chat_model(ServerContext* ctx, const std::string& model, httplib::Response& response) {
    const auto kind = ollama_model_kind_of(*ctx->model_manager, model);
    // A model whose kind cannot be told is let through here and left to the loading step.
    if (!kind || *kind == OllamaModelKind::Text) return false;
    std::string message = "\"" + model + "\" does not support chat";
    if (*kind == OllamaModelKind::ImageGeneration) message += "; use /api/generate to generate images";
    write_plain_error(response, kNotAChatModelError, message);
    return true;
}

// Tool calls arrive whole from the backend, and a constrained answer is
// only of use whole: the answer is one message line and the final line,
// sent together, or an error status the client can act on.
void answer_whole_stream(ServerContext* ctx, const std::string& model, const json& chat, CallRecord& call,
                         httplib::Response& response) {
    const bool formatted = chat.contains("response_format");
    LOG_INFO(kOllamaTag) << "POST /api/chat - Streaming requested with " << (formatted ? "a format" : "tools")
                         << "; using non-streaming backend call (model: " << log::excerpt(model) << ")";
    const json answer = ctx->router->chat_completion(chat, call);
    // Tested before a line is written, while the response can still carry an error status.
    if (write_ollama_answer_error(answer, formatted, response)) return;
    json converted = openai_to_ollama_chat(answer, model);
    // Has to be built before the next statement, which moves converted away.
    const json final_line = tools_final_line(converted, model);
    write_ollama_two_lines(response, std::move(converted), final_line);
}

void begin_stream(ServerContext* ctx, const std::string& model, json chat, RouteRequest& request,
                  httplib::Response& response) {
    LOG_INFO(kOllamaTag) << "POST /api/chat - Streaming (model: " << log::excerpt(model) << ")";
    // The converted request takes the place of the client's body, so whatever is needed from that
    // body has to be read before this point.
    request.body = stream_request_with_usage(std::move(chat));
    // A plain pointer copy lets the last lambda avoid capturing ctx. The other two hold their own
    // copy of the model name, so none of the three refers to this function's locals, which are
    // gone if a callback runs after it returns.
    Router* router = ctx->router;
    begin_ollama_stream(
        request, response, [model](const json& chunk) { return openai_chunk_to_ollama_chat_line(chunk, model); },
        [model](std::int32_t prompt, std::int32_t completion) {
            return ollama_chat_final_line(model, prompt, completion);
        },
        [router](const std::string& body, httplib::DataSink& sink, CallRecord& call) {
            router->chat_completion_stream(body, sink, call);
        });
}

// Passes the request through a row of checks, each of which writes its own answer and ends the
// call, then picks one of three ways to run the chat: whole, streamed, or whole but sent as stream
// lines. The order goes from what needs no model to what does, so a request that can be refused
// early does not cause a load.
void handle_chat(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string model = ollama_model_name(ctx, request, kNonEmptyModelArg);
    if (refuse_bad_keep_alive(request, response)) return;
    const json& messages = request.get(kChatMessagesArg);
    // An absent list and an empty one are treated alike.
    const bool nothing_to_say = messages.is_null() || messages.empty();
    // Comes before the kind check and the load: a model of any kind can be unloaded this way, and
    // none is loaded just to be dropped. With messages present, a keep_alive of 0 does not lead
    // here and the chat runs as usual.
    if (nothing_to_say && is_unload_request(request)) return answer_ollama_unload(*ctx, response, model, true);
    if (refuse_non_chat_model(ctx, model, response)) return;
    // Vision support is looked up only when the conversation holds an image, so plain text chats
    // skip that test.
    if (has_images(messages) && refuse_images_without_vision(*ctx, model, response)) return;
    if (!load_for_ollama(*ctx, request, model, response)) return;
    // Without messages the load was the whole request, so nothing is sent to the backend for a
    // completion.
    if (nothing_to_say) return write_ollama_load_answer(request, response, model, true);
    json chat = ollama_chat_to_openai(ctx, request.body);
    // Read from the converted request, not from the client's format member, so it tells whether a
    // constraint is really passed on to the backend.
    const bool formatted = chat.contains("response_format");
    const bool stream = ollama_stream_flag(request);
    // Tools or a format override the wish for piecewise output. A request with stream on and one
    // tool gets two lines at the end, while the same request with an empty tools list and no
    // format goes to begin_stream.
    if (stream && (has_tools(request) || formatted))
        return answer_whole_stream(ctx, model, chat, request.call, response);
    if (stream) return begin_stream(ctx, model, std::move(chat), request, response);
    LOG_INFO(kOllamaTag) << "POST /api/chat - Non-streaming (model: " << log::excerpt(model) << ")";
    const json answer = ctx->router->chat_completion(chat, request.call);
    // The formatted flag goes along so that the error answer can depend on whether a format was
    // asked for.
    if (write_ollama_answer_error(answer, formatted, response)) return;
    write_ollama_json(response, openai_to_ollama_chat(answer, model));
}

}  // namespace

RouteRecord make_ollama_chat_route() { return {.spec = chat_spec(), .handle = handle_chat}; }

}  // namespace nimbo
