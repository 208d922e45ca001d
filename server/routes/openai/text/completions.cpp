// POST completions: the continuation of a text prompt, whole or streamed as
// server-sent events.

#include <httplib.h>

#include "server/core/route_decision.h"
#include "server/core/route_helpers.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/model_routes.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/routes/routing/router_dispatch.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kEchoArg =
    body_arg("echo", kBooleanSchema,
             "`true` asks the backend to return the prompt before the completion. llama.cpp models ignore it.",
             {.supported = Support::Partial, .forwarded = true});
const RouteArg kCompletionLogprobsArg = body_arg("logprobs", types_schema({"boolean", "integer"}),
                                                 "`true`, or a number of top alternatives per token, returns the log "
                                                 "probability of each output token. Defaults to `false`.",
                                                 {.forwarded = true});

json completion_schema(bool chunk) {
    const json choice = object_schema(
        {{"index", kIntegerSchema},
         {"text", kStringSchema},
         {"logprobs", described(json::object(), "The log probabilities when the request sets `logprobs`, else null.")},
         {"finish_reason", described(types_schema({"string", "null"}), "Such as `stop` or `length`.")}},
        {"index", "text"});
    const json usage = object_schema({{"prompt_tokens", kIntegerSchema},
                                      {"completion_tokens", kIntegerSchema},
                                      {"total_tokens", kIntegerSchema},
                                      {"prompt_tokens_details", kObjectSchema}});
    json schema = object_schema({{"id", kStringSchema},
                                 {"object", const_schema("text_completion")},
                                 {"created", described(kIntegerSchema, "Unix time.")},
                                 {"model", kStringSchema},
                                 {"system_fingerprint", kStringSchema},
                                 {"choices", array_schema(choice)},
                                 {"usage", usage},
                                 {"timings", kObjectSchema},
                                 {kRouteField, route_field_schema()}},
                                {"id", "object", "created", "model", "choices"});
    json& properties = schema["properties"];
    if (!chunk) return schema;
    schema["title"] = "Chunk";
    schema["description"] = "A chunk of the completion text.";
    properties["id"]["description"] = "Identifier of the completion, the same on every chunk.";
    properties["model"]["description"] =
        "The backend's name for the model, such as the GGUF file path for llama.cpp models.";
    properties["choices"]["description"] = "The next part of each choice's text.";
    json& chunk_choice = properties["choices"]["items"]["properties"];
    chunk_choice["text"]["description"] = "The text generated since the previous chunk.";
    chunk_choice["finish_reason"]["description"] =
        "Why generation stopped, such as `stop` or `length`, on the choice's last chunk; `null` before it.";
    properties["usage"]["description"] = "Final chunk only: token counts for the request.";
    properties["timings"]["description"] =
        "Final chunk only: prompt processing and generation timings, passed through from backends that report them, "
        "such as llama.cpp.";
    return schema;
}

RouteSpec completions_spec() {
    return RouteSpec{.id = "openai.completions",
                     .methods = {"POST"},
                     .paths = {"completions"},
                     .args = {kPromptArg, kModelArg, kSseStreamArg, kStopArg, kEchoArg, kCompletionLogprobsArg,
                              kTemperatureArg, kRepeatPenaltyArg, kFrequencyPenaltyArg, kSamplingSeedArg, kTopKArg,
                              kTopPArg, kMaxTokensArg, kRouteTraceArg, kCtxSizeExtensionArg},
                     .responses = {{ResponseFormat::Json, completion_schema(false)},
                                   {ResponseFormat::EventStream, event_stream_schema(completion_schema(true))}},
                     .errors = with_model_load_error_docs({kInvalidJsonError, kMissingArgumentError,
                                                           kInvalidArgumentError, kNotAnLlmError, kBackendError,
                                                           kBackendFieldMissingError, kUnexpectedError}),
                     .error_format = ErrorFormat::OpenAi};
}

void run_completions(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    decide_body(request);
    if (bool_arg(request, kSseStreamArg)) {
        stream_router_events(request, response,
                             [router = ctx->router, model = request.model](const std::string& body,
                                                                           httplib::DataSink& sink, CallRecord& call) {
                                 router->completion_stream(body, sink, call, &model);
                             });
        return;
    }
    TextReply text = ctx->router->text_reply(TextKind::Completion, request.body, request.call);
    if (text.passed_on()) return answer_passed_on_reply(ctx, request, text, response);
    json& reply = text.answer;
    if (reply.is_object() && reply.contains("error")) {
        write_backend_response(reply, response, kBackendError);
        return;
    }
    if (!reply.is_object() || !reply.contains("choices")) {
        LOG_ERROR("Server") << "Response missing 'choices' field. Response: "
                            << log::excerpt(reply.dump(-1, ' ', false, json::error_handler_t::replace),
                                            log::kMaxQuotedMessage);
        write_plain_error(response, kBackendFieldMissingError, "Backend returned invalid response format");
        return;
    }
    answer_routed_reply(ctx, request, text, response);
}

bool validate_completions(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    request.route_dispatch = router_dispatch(*ctx, request, bool_arg(request, kRouteTraceArg));
    return require_llm(*ctx, request, "completion", response);
}

}  // namespace

RouteRecord make_completions_route() {
    return {.spec = completions_spec(),
            .failure = kPlainErrorReply,
            .model = {.run = run_completions, .validate = validate_completions, .span = {"LLM", "completions"}}};
}

}  // namespace nimbo
