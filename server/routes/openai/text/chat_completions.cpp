// POST chat/completions: the next assistant message of a conversation, whole
// or streamed as server-sent events.

#include <httplib.h>

#include "server/core/route_decision.h"
#include "server/core/route_helpers.h"
#include "server/router/router.h"
#include "server/routes/openai/model_routes.h"
#include "server/routes/openai/text/text_routes.h"
#include "server/routes/routing/router_dispatch.h"
#include "server/routing_policy/routing_services.h"
#include "server/services/model_loader.h"
#include "server/services/omni_collection.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

json chat_completion_schema() {
    const json message = object_schema({{"role", const_schema("assistant")},
                                        {"content", types_schema({"string", "null"})},
                                        {"reasoning_content", described(kStringSchema, "Reasoning models only.")},
                                        {"tool_calls", kArraySchema}},
                                       {"role"});
    const json choice =
        object_schema({{"index", kIntegerSchema},
                       {"message", message},
                       {"finish_reason", described(kStringSchema, "Such as `stop`, `length` or `tool_calls`.")}},
                      {"index", "message", "finish_reason"});
    const json usage = object_schema({{"prompt_tokens", kIntegerSchema},
                                      {"completion_tokens", kIntegerSchema},
                                      {"total_tokens", kIntegerSchema},
                                      {"prompt_tokens_details", described(kObjectSchema, "Such as `cached_tokens`.")}},
                                     {"prompt_tokens", "completion_tokens", "total_tokens"});
    return object_schema({{"id", kStringSchema},
                          {"object", const_schema("chat.completion")},
                          {"created", described(kIntegerSchema, "Unix time.")},
                          {"model", kStringSchema},
                          {"system_fingerprint", kStringSchema},
                          {"choices", array_schema(choice)},
                          {"usage", usage},
                          {"timings", described(kObjectSchema, "Passed through from backends that report timings.")},
                          {kRouteField, route_field_schema()}},
                         {"id", "object", "created", "model", "choices"});
}

json chat_chunk_schema() {
    const json delta = object_schema(
        {{"role", described(const_schema("assistant"), "First chunk only.")},
         {"content", types_schema({"string", "null"})},
         {"reasoning_content", types_schema({"string", "null"})},
         {"tool_calls", described(kArraySchema,
                                  "Parts of tool calls matched by `index`: the first part carries the call's `id` and "
                                  "`function.name`, later parts the next piece of `function.arguments`.")}});
    const json choice = object_schema(
        {{"index", kIntegerSchema},
         {"delta", delta},
         {"finish_reason", described(types_schema({"string", "null"}), "`null` before the choice's last chunk.")}},
        {"index", "delta"});
    json schema = object_schema(
        {{"id", described(kStringSchema, "The same on every chunk.")},
         {"object", const_schema("chat.completion.chunk")},
         {"created", kIntegerSchema},
         {"model", described(kStringSchema,
                             "The backend's own name for the model, such as the GGUF file path for llama.cpp models.")},
         {"system_fingerprint", kStringSchema},
         {"choices", array_schema(choice)},
         {"usage", described(kObjectSchema,
                             "On an extra last chunk with an empty `choices`, sent when the request sets "
                             "`stream_options.include_usage`, and always by vLLM models.")},
         {"timings", described(kObjectSchema, "Final chunk only.")},
         {kRouteField, route_field_schema()}},
        {"id", "object", "created", "model", "choices"});
    schema["title"] = "Chunk";
    schema["description"] = "A chunk of the assistant's message.";
    return schema;
}

void log_tools(const json& body) {
    const auto tools = body.find("tools");
    if (tools == body.end()) {
        LOG_DEBUG("Server") << "No tools in request";
        return;
    }
    LOG_DEBUG("Server") << "Tools present in request: " << (tools->is_array() ? tools->size() : 1) << " tool(s)";
    LOG_DEBUG("Server") << "Tools JSON: "
                        << log::excerpt(tools->dump(-1, ' ', false, json::error_handler_t::replace),
                                        log::kMaxQuotedMessage);
}

void log_first_choice(const json& reply) {
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return;
    const json& choice = choices->front();
    const json message = choice.is_object() ? choice.value("message", json()) : json();
    if (message.is_object() && message.contains("tool_calls")) {
        LOG_DEBUG("Server") << "Response contains tool_calls: "
                            << log::excerpt(message["tool_calls"].dump(-1, ' ', false, json::error_handler_t::replace),
                                            log::kMaxQuotedMessage);
        return;
    }
    LOG_DEBUG("Server") << "Response message does NOT contain tool_calls";
    if (message.is_object() && message.contains("content") && message["content"].is_string()) {
        LOG_DEBUG("Server") << "Message content: " << message["content"].get<std::string>().substr(0, 200);
    }
}

RouteSpec chat_completions_spec() {
    return RouteSpec{
        .id = "openai.chat_completions",
        .methods = {"POST"},
        .paths = {"chat/completions"},
        .args = {kMessagesArg, kModelArg, kSseStreamArg, kStopArg, kChatLogprobsArg, kTemperatureArg, kRepeatPenaltyArg,
                 kFrequencyPenaltyArg, kSamplingSeedArg, kTopKArg, kTopPArg, kToolsArg, kToolChoiceArg,
                 kResponseFormatArg, kMaxTokensArg, kMaxCompletionTokensArg, kEnableThinkingArg, kRouteTraceArg,
                 kCtxSizeExtensionArg},
        .responses = {{ResponseFormat::Json, chat_completion_schema()},
                      {ResponseFormat::EventStream, event_stream_schema(chat_chunk_schema())}},
        .errors = with_model_load_error_docs({kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError,
                                              kNotAnLlmError, kBackendError, kUnexpectedError}),
        .error_format = ErrorFormat::OpenAi,
        .long_strings_in_text = true};
}

bool validate_chat(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_tools(request.body);
    if (is_omni_collection(*ctx, request)) {
        run_omni_collection(*ctx, request, response);
        return false;
    }
    request.route_dispatch = router_dispatch(*ctx, request, bool_arg(request, kRouteTraceArg));
    return require_llm(*ctx, request, "chat completion", response);
}

void answer_chat(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    TextReply text;
    try {
        text = ctx->router->text_reply(TextKind::Chat, request.body, request.call);
    } catch (const std::exception& e) {
        write_exception_reply(request, e, response, kPlainErrorReply);
        return;
    }
    if (text.passed_on()) {
        // Read for the record alone: the reply still goes on as the child's bytes.
        if (log::should_log(log::Severity::Debug)) log_first_choice(json::parse(text.body, nullptr, false));
        return answer_passed_on_reply(ctx, request, text, response);
    }
    json& reply = text.answer;
    if (reply.is_object() && reply.contains("error")) {
        write_backend_response(reply, response, kBackendError);
        return;
    }
    log_first_choice(reply);
    answer_routed_reply(ctx, request, text, response);
}

void run_chat(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const bool stream = bool_arg(request, kSseStreamArg);
    if (request.body.contains("enable_thinking") || request.body.contains("thinking")) {
        // Switching thinking off may change the last user message.
        request.materialize_body();
        if (set_request_thinking(request.body)) request.arriving.changed();
    }
    decide_body(request);
    if (stream) {
        stream_router_events(request, response,
                             [router = ctx->router, model = request.model](const std::string& body,
                                                                           httplib::DataSink& sink, CallRecord& call) {
                                 router->chat_completion_stream(body, sink, call, &model);
                             });
        return;
    }
    answer_chat(ctx, request, response);
    // Written once the answer is decided, so that it names the status sent.
    log_text_reply(request, response);
}

}  // namespace

RouteRecord make_chat_completions_route() {
    return {.spec = chat_completions_spec(),
            .failure = kPlainErrorReply,
            .model = {.run = run_chat,
                      .validate = validate_chat,
                      .span = {"LLM", "chat.completions"},
                      .forward = [](const ServerContext* ctx, const std::string& model) {
                          return unchanged_body_target(ctx, model, "/v1/chat/completions");
                      }}};
}

}  // namespace nimbo
