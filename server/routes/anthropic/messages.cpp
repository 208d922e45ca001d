// POST /v1/messages: the Anthropic Messages API. A cloud model of a provider
// that speaks the Anthropic wire format is relayed as it came; any other
// model runs the request as an OpenAI-style chat completion, converted both
// ways, with what the conversion dropped reported in "X-Nimbari-Warning".

#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/front/request_context.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/anthropic/anthropic_routes.h"
#include "server/routes/anthropic/cloud_relay.h"
#include "server/routes/anthropic/messages_docs.h"
#include "server/services/gateway_conversion/anthropic_request.h"
#include "server/services/gateway_conversion/anthropic_response.h"
#include "server/services/gateway_conversion/anthropic_stream.h"
#include "server/services/gateway_conversion/gateway_errors.h"
#include "server/services/gateway_conversion/gateway_loading.h"
#include "server/services/gateway_conversion/ollama_conversion.h"
#include "server/services/gateway_conversion/openai_stream_relay.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

constexpr const char* kTag = "OllamaApi";
constexpr const char* kWarningHeader = "X-Nimbari-Warning";

// HTTP clients refuse a whole answer whose headers pass their limit (16 KiB
// for Node's fetch), so the header stays within this many bytes; the body's
// "warnings" keep the whole list.
constexpr std::size_t kMaxWarningHeaderBytes = 4096;
// Whole warnings leave room for " | and <count> more"; a cut first one also
// for what log::excerpt adds to it.
constexpr std::size_t kWholeWarningBytes = kMaxWarningHeaderBytes - 32;
// This comes to 4032 bytes, against 4064 for whole warnings. The 32 bytes kept back hold " | and "
// (7), " more" (5) and a count of up to 20 digits, the longest a 64-bit size can have.
constexpr std::size_t kCutWarningBytes = kMaxWarningHeaderBytes - 64;
// The closing " | and <n> more" in warnings_header_text spells the separator out again; change
// both together.
constexpr std::string_view kWarningSeparator = " | ";

// Model output can hold broken UTF-8, for instance a character cut in half. The replace handler
// substitutes it, where the default would throw and lose the whole answer.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The warnings joined while they fit, then how many more there are; a first
// warning too long on its own is cut.
std::string warnings_header_text(const ConversionWarnings& warnings) {
    // Needs a non-empty list, since front() on an empty one is undefined; write_warnings_header
    // checks this first.
    std::string text = warnings.front();
    // Counts the warnings represented in `text`, a cut one included, so that size() - shown is the
    // number left out.
    std::size_t shown = 1;
    if (text.size() > kWholeWarningBytes) {
        text = log::excerpt(text, kCutWarningBytes);
    } else {
        // Stops at the first warning that does not fit, even if a later one is shorter, so the
        // ones left out are always the tail. With lengths 4000, 50 and 30, the second fits (4000 +
        // 3 + 50 = 4053), the third does not (4053 + 3 + 30 = 4086 > 4064), and the text ends with
        // " | and 1 more".
        while (shown < warnings.size() &&
               text.size() + kWarningSeparator.size() + warnings[shown].size() <= kWholeWarningBytes)
            text.append(kWarningSeparator).append(warnings[shown++]);
    }
    if (shown < warnings.size()) text += " | and " + std::to_string(warnings.size() - shown) + " more";
    return text;
}

// Only "type" is required, because which of the other fields appear depends on the block's type.
const json kContentBlockSchema = object_schema(
    {{"type", described(kStringSchema,
                        "`text` or `tool_use`. A relayed provider can add its own block types, such as `thinking`.")},
     {"text", described(kStringSchema, "In a `text` block: the text.")},
     {"id", described(kStringSchema, "In a `tool_use` block: the tool call's ID.")},
     {"name", described(kStringSchema, "In a `tool_use` block: the tool's name.")},
     {"input", described(kObjectSchema, "In a `tool_use` block: the call's arguments.")}},
    {"type"});

const json kUsageSchema = described(object_schema({{"input_tokens", described(kIntegerSchema, "Prompt tokens.")},
                                                   {"output_tokens", described(kIntegerSchema, "Generated tokens.")}}),
                                    "Token counts.");

// Built from the block and usage schemas above, which must stay defined before it: namespace-scope
// objects of one source file are initialized from top to bottom, and an earlier use would copy an
// unbuilt value. "stop_sequence" and "warnings" are left out of the required list.
const json kMessageSchema = object_schema(
    {{"id", described(kStringSchema, "The message's ID.")},
     {"type", described(const_schema("message"), "Always `message`.")},
     {"role", described(const_schema("assistant"), "Always `assistant`.")},
     {"model", described(kStringSchema, "The model that generated the message.")},
     {"content", described(array_schema(kContentBlockSchema), "The message's content blocks.")},
     {"stop_reason", described(kStringSchema, "`end_turn`, `max_tokens`, `stop_sequence` or `tool_use`.")},
     {"stop_sequence", described(types_schema({"string", "null"}),
                                 "The stop sequence that ended the message, when `stop_reason` is `stop_sequence`; "
                                 "otherwise `null`.")},
     {"usage", kUsageSchema},
     {"warnings", described(kStringArraySchema,
                            "What Nimbari ignored or changed while converting; present only when "
                            "there is something to report.")}},
    {"id", "type", "role", "model", "content", "stop_reason", "usage"});

// Each event's fields, named after the events that carry them.
const json kEventSchema = object_schema(
    {{"type", described(kStringSchema,
                        "Matches the event's name: `message_start`, `content_block_start`, `content_block_delta`, "
                        "`content_block_stop`, `message_delta`, `message_stop` or `error`. A relayed provider can "
                        "also send `ping`.")},
     {"message", described(kObjectSchema, "In `message_start`: the message, with empty `content` and zero `usage`.")},
     {"index", described(kIntegerSchema,
                         "In `content_block_start`, `content_block_delta` and `content_block_stop`: "
                         "the block's position in the message's `content`.")},
     {"content_block", described(kObjectSchema, "In `content_block_start`: the block, with empty `text` or `input`.")},
     {"delta", described(kObjectSchema,
                         "In `content_block_delta`: the block's next `text_delta` text or "
                         "`input_json_delta` partial JSON. In `message_delta`: the `stop_reason` and "
                         "`stop_sequence`.")},
     {"usage", described(kObjectSchema,
                         "In `message_delta`: the token counts the backend reports at the end of its "
                         "stream; `0` when it reports none.")},
     {"warnings", described(kStringArraySchema,
                            "In `message_delta`: what Nimbari ignored while converting; present "
                            "only when there is something to report.")},
     {"error", described(kObjectSchema,
                         "In `error`, sent when the backend or provider fails after the stream "
                         "started: the error's `type` and `message`.")}},
    {"type"});

// Tests for presence first, so a request without the argument gets no warning. "?beta=false" is
// warned about, "?beta=true" is not.
void warn_about_beta(const RouteRequest& request, ConversionWarnings& warnings) {
    if (!request.has_arg(kBetaArg)) return;
    const std::string beta = json_string_or(request, kBetaArg, "");
    if (beta != "true") add_warning(warnings, "Ignored unsupported beta query value: " + beta);
}

// json::value() throws on anything but an object, hence the guard. A missing "stream" means false;
// one that is present but not a boolean throws, which handle_messages turns into an error answer.
bool wants_stream(const json& body) { return body.is_object() && body.value("stream", false); }

// Expects a plan with is_cloud set. The provider's body is passed on unaltered, so the header is
// the one place where the client sees the warnings; it is set before the relay starts writing the
// answer.
void serve_relayed(const CloudRelayPlan& plan, const std::string& model, const RouteRequest& request,
                   httplib::Response& response, const ConversionWarnings& warnings) {
    write_warnings_header(response, warnings);
    if (!plan.relay) {
        // plan_cloud_relay fills either relay or error; the fallback record keeps a plan with
        // neither from dereferencing null.
        write_anthropic_error(response, plan.error ? *plan.error : kUnexpectedError, plan.message);
        return;
    }
    relay_cloud_request(*plan.relay, wants_stream(request.body), model, request, response);
}

// Refused before the load, so that the refusal evicts nothing.
const RouteErrorDoc kNotAnLlmError{ErrorKind::InvalidRequest, "",
                                   "`model` is not an LLM, which is checked before it loads"};

// The error list joins the argument checks, the load errors shared by the gateway routes and the
// relay's refusals. A new refusal in this file or in the relay needs its record added here to show
// up in the route's description.
RouteSpec messages_spec() {
    return RouteSpec{
        .id = "anthropic.messages",
        .methods = {"POST"},
        .paths = {"/v1/messages"},
        .prefixes = PathScope::Root,
        .args = {kNonEmptyModelArg, kAnthropicMessagesArg, kSystemArg, kMaxTokensArg, kTemperatureArg, kTopPArg,
                 kTopKArg, kStopSequencesArg, kSseStreamArg, kMessagesToolsArg, kMessagesToolChoiceArg,
                 kOutputConfigArg, kThinkingArg, kMetadataArg, kContextManagementArg, kCtxSizeExtensionArg, kBetaArg},
        .responses = {{ResponseFormat::Json, kMessageSchema}, {ResponseFormat::EventStream, kEventSchema}},
        .errors = concat_error_docs({{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kNotAnLlmError},
                                     gateway_load_error_docs(),
                                     {kRelayNoBaseUrlError, kRelayNoApiKeyError, kRelayInsecureUrlError,
                                      kRelayNoCheckpointError, kRelayFailedError, kBackendError, kUnexpectedError}}),
        .error_format = ErrorFormat::Anthropic,
        .request_format = RequestFormat::Json};
}

void stream_locally(ServerContext* ctx, const std::string& model, json chat, RouteRequest& request,
                    httplib::Response& response, const ConversionWarnings& warnings) {
    // begin_sse_response is given the request and no separate body, so the converted chat has to
    // take the place of the client's body. After this line request.body is no longer in Anthropic
    // form.
    request.body = stream_request_with_usage(std::move(chat));
    Router* router = ctx->router;
    // Captures the router pointer by value and nothing of the handler's locals; the router itself
    // must outlive the stream.
    StreamProducer run_stream = [router](const std::string& body, httplib::DataSink& sink, CallRecord& call) {
        router->chat_completion_stream(body, sink, call);
    };
    // The producer gets the warnings as well, since a stream reports them in its "message_delta"
    // event besides the header.
    begin_sse_response(request, response, make_anthropic_stream_producer(std::move(run_stream), model, warnings),
                       "text/event-stream");
}

void serve_locally(ServerContext* ctx, const std::string& model, RouteRequest& request, httplib::Response& response,
                   ConversionWarnings& warnings) {
    // Converting comes before loading, so a request the conversion rejects by throwing does not
    // cost a model load. The conversion also adds what it dropped to `warnings`.
    json chat = anthropic_to_chat_request(ctx, request.body, warnings);
    const json load_options = ollama_load_options(nullptr, request.get(kCtxSizeExtensionArg));
    // Takes the response so that a failed load can be answered there; on false nothing more may be
    // written.
    if (!ensure_loaded_for_gateway(
            *ctx, {.model = model, .options = load_options, .format = ErrorFormat::Anthropic, .call = &request.call},
            response))
        return;
    if (!ctx->router) throw std::runtime_error("No router is available");
    // llama-server names the stop sequence it stopped on only in its verbose record.
    if (chat.contains("stop") && ctx->model_manager->model_exists(model) &&
        backends::recipe_trait(ctx->model_manager->get_model_info(model).recipe,
                               &backends::RecipeDef::llama_server_extensions)) {
        // Added just for requests with stop sequences on recipes flagged for llama-server's
        // extensions. Without it the answer could not tell which sequence ended the text.
        chat["verbose"] = true;
    }
    // Read before `chat` is moved into stream_locally.
    const bool stream = wants_stream(chat);
    // Set ahead of both kinds of answer, because headers cannot follow once a stream's body has
    // begun. A warning added later can appear in the body but not in this header.
    write_warnings_header(response, warnings);
    if (stream) return stream_locally(ctx, model, std::move(chat), request, response, warnings);
    // Written out even when the client left "stream" away, so the router gets an explicit value.
    chat["stream"] = false;
    const json answer = ctx->router->chat_completion(chat, request.call);
    // A backend can report failure inside a normal return value. This has to be checked before the
    // conversion, which expects a chat completion.
    if (write_anthropic_backend_error(answer, response)) return;
    response.status = 200;
    response.set_content(compact(chat_completion_to_anthropic(answer, model, warnings)), "application/json");
}

// True, having answered 400, for a local model that the registry knows is no
// LLM: asked before the load, so that the refusal evicts nothing.
bool refuse_non_llm(const ServerContext& ctx, const std::string& model, httplib::Response& response) {
    // Without a router, or for a model the lookup does not find, the answer is false: the request
    // goes on and the later steps in serve_locally report the problem.
    const auto info = ctx.router ? ctx.router->find_model_info(model) : std::nullopt;
    if (!info || info->type == ModelType::Llm) return false;
    write_anthropic_error(response, kNotAnLlmError, "Model '" + model + "' is not an LLM");
    return true;
}

void handle_messages(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    try {
        ConversionWarnings warnings;
        // Resolved first, because the relay plan, the LLM check and the load all look the model up
        // by this name.
        const std::string model = resolve_model_name(ctx, json_string_or(request, kNonEmptyModelArg, ""), true);
        // Runs before the road is chosen, so relayed and local answers both carry the warning.
        warn_about_beta(request, warnings);
        CloudRelayPlan plan = plan_cloud_relay(*ctx, model, request);
        // A refusal's record is its one line.
        if (!plan.is_cloud && refuse_non_llm(*ctx, model, response)) return;
        log_request_line(request);
        // A refused plan takes this branch too, after its request line has been logged; the LLM
        // check above applies to local models alone.
        if (plan.is_cloud) return serve_relayed(plan, model, request, response, warnings);
        serve_locally(ctx, model, request, response, warnings);
    } catch (const std::exception& e) {
        // Catches what is thrown while the handler runs, such as a failed conversion, a missing
        // router or a mistyped "stream". A stream producer called after the handler has returned
        // is outside this try.
        write_failure(request, e, response, kUnexpectedError, e.what());
    }
}

}  // namespace

RouteRecord make_messages_route() { return {.spec = messages_spec(), .handle = handle_messages}; }

void write_warnings_header(httplib::Response& response, const ConversionWarnings& warnings) {
    if (warnings.empty()) return;
    const std::string text = warnings_header_text(warnings);
    response.set_header(kWarningHeader, text);
    // Logs the same text as the header, so a long list is shortened in the log as well.
    LOG_WARNING(kTag) << "Anthropic compatibility warnings: " << text;
}

bool write_anthropic_backend_error(const json& answer, httplib::Response& response) {
    // An answer that is not an object cannot carry an "error" member; false lets the caller go on
    // to convert it.
    if (!answer.is_object()) return false;
    const auto error = answer.find("error");
    // "error": null is how some backends say there is none.
    if (error == answer.end() || error->is_null()) return false;
    note_request_failure("Backend returned error: " + compact(*error));
    // One status serves both the HTTP answer and the error type in the body, which keeps the two
    // in agreement.
    const int status = anthropic_status_for_backend_error(*error);
    response.status = status;
    response.set_content(compact(anthropic_error_from_backend(*error, status)), "application/json");
    return true;
}

}  // namespace nimbo
