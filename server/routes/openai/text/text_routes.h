#pragma once
// The OpenAI-style text routes (chat completions, completions, Responses,
// embeddings), their registration, and the argument records of theirs that
// the Anthropic and Ollama conversions build requests with.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

std::unique_ptr<ApiRoute> make_chat_completions_route(ServerContext* context);

// Adds chat completions, completions, Responses and embeddings, in this order.
void register_openai_text_routes(RouteRegistry& registry, ServerContext* context);

// Chat completions.
inline const RouteArg kMessagesArg{
    .name = "messages",
    .in = ArgIn::JsonBody,
    .schema = nlohmann::json::parse(
        R"({"type": "array", "items": {"type": "object", "required": ["role"], "properties": {"role": {"type": "string"}}}})"),
    .required = true,
    .description = "The conversation so far, in OpenAI's message format: each message has a `role` and `content`."};
inline const RouteArg kChatLogprobsArg{
    .name = "logprobs",
    .in = ArgIn::JsonBody,
    .schema = kBooleanSchema,
    .description = "`true` returns the log probability of each output token. Defaults to `false`.",
    .forwarded = true};
inline const RouteArg kToolChoiceArg{
    .name = "tool_choice",
    .in = ArgIn::JsonBody,
    .schema = types_schema({"string", "object"}),
    .supported = Support::Partial,
    .description =
        "Which tool the model must call, in OpenAI's format: `auto`, `none` or `required`. vLLM and cloud models also "
        "take an object naming a function, which llama.cpp models treat as `auto`.",
    .forwarded = true};
inline const RouteArg kResponseFormatArg{
    .name = "response_format",
    .in = ArgIn::JsonBody,
    .schema = kObjectSchema,
    .description = "The format the model must output, in OpenAI's format, such as `{\"type\": \"json_object\"}`.",
    .forwarded = true};
inline const RouteArg kMaxCompletionTokensArg{.name = "max_completion_tokens",
                                              .in = ArgIn::JsonBody,
                                              .schema = kTokenLimitSchema,
                                              .description =
                                                  "OpenAI's name for `max_tokens`. Send one of the two: when both are "
                                                  "sent, the backend picks, and llama.cpp uses "
                                                  "`max_tokens` while vLLM uses `max_completion_tokens`."};
inline const RouteArg kEnableThinkingArg{
    .name = "enable_thinking",
    .in = ArgIn::JsonBody,
    .schema = kBooleanSchema,
    .description =
        "Nimbari extension: `false` turns off reasoning on models that think. `thinking: false` does the same, and "
        "`enable_thinking` wins when both are sent."};

// Completions.
inline const RouteArg kPromptArg{.name = "prompt",
                                 .in = ArgIn::JsonBody,
                                 .schema = types_schema({"string", "array"}),
                                 .required = true,
                                 .description = "The text to continue, as a string or an array of strings."};

// Embeddings: strings, or the token ids of OpenAI's format (one list, or one per input).
inline const RouteArg kEmbeddingInputArg{
    .name = "input",
    .in = ArgIn::JsonBody,
    .schema = nlohmann::json::parse(
        R"({"type": ["string", "array"], "minItems": 1, "items": {"type": ["string", "integer", "array"], "items": {"type": "integer"}}})"),
    .required = true,
    .description = "The text to embed, as a string or an array of strings."};

// Chat completions and completions: require_llm refuses a model that is no LLM.
inline const RouteErrorDoc kNotAnLlmError{400, "", "`model` is not an LLM, which is checked after it loads"};

// "POST /api/v1/<path> - <status> <reason>": the request line of a finished
// non-streamed request, with the status actually sent.
std::string response_log_line(const std::string& path, int status);

// The description of the streamed form: one event schema, or the stream's
// error event.
nlohmann::json event_stream_schema(const nlohmann::json& event_schema);

}  // namespace nimbo
