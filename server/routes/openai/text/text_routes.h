#pragma once
// The OpenAI-style text routes (chat completions, completions, Responses,
// embeddings), their registration, the check that a model is an LLM, and the
// argument records of theirs that the Anthropic and Ollama conversions build
// requests with.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/backends/text_reply.h"
#include "server/core/api_route.h"
#include "server/core/route_decision.h"
#include "server/core/route_schemas.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

RouteRecord make_chat_completions_route();

// Adds chat completions, completions, Responses and embeddings, in this order.
void register_openai_text_routes(RouteRegistry& registry, ServerContext* context);

// Chat completions.
// What llama-server would fail on as its own error: a name or reasoning of
// another kind, a part of a content list that is no object or has a text that
// is no string, and a tool call that is no object, has no type or names no
// function.
inline const RouteArg kMessagesArg = [] {
    nlohmann::json content = {{"items", object_schema({{"text", kStringSchema}})}};
    const nlohmann::json tool_call = object_schema(
        {{"type", kStringSchema}, {"function", object_schema({{"name", kStringSchema}}, {"name"})}}, {"type"});
    return body_arg("messages",
                    array_schema(object_schema({{"role", kStringSchema},
                                                {"name", kStringSchema},
                                                {"content", std::move(content)},
                                                {"reasoning_content", types_schema({"string", "null"})},
                                                {"tool_calls", array_schema(tool_call)}},
                                               {"role"})),
                    "The conversation so far, in OpenAI's message format: each message has a `role` and `content`.",
                    {.required = true});
}();
inline const RouteArg kChatLogprobsArg =
    body_arg("logprobs", kBooleanSchema,
             "`true` returns the log probability of each output token. Defaults to `false`.", {.forwarded = true});
inline const RouteArg kToolChoiceArg =
    body_arg("tool_choice", types_schema({"string", "object"}),
             "Which tool the model must call, in OpenAI's format: `auto`, `none` or `required`. vLLM and cloud models "
             "also take an object naming a function, which llama.cpp models treat as `auto`.",
             {.supported = Support::Partial, .forwarded = true});
inline const RouteArg kResponseFormatArg =
    body_arg("response_format", kObjectSchema,
             "The format the model must output, in OpenAI's format, such as `{\"type\": \"json_object\"}`.",
             {.forwarded = true});
inline const RouteArg kMaxCompletionTokensArg =
    body_arg("max_completion_tokens", kTokenLimitSchema,
             "OpenAI's name for `max_tokens`. Send one of the two: when both are sent, the backend picks, and "
             "llama.cpp uses `max_tokens` while vLLM uses `max_completion_tokens`.");
inline const RouteArg kEnableThinkingArg =
    body_arg("enable_thinking", kBooleanSchema,
             "Nimbari extension: `false` turns off reasoning on models that think. `thinking: false` does the same, "
             "and `enable_thinking` wins when both are sent.");

// Completions.
// Its items may be texts, token ids, lists mixing the two, or objects; every number is a token id.
inline const RouteArg kPromptArg = [] {
    nlohmann::json item = kTokenIdRange;
    item["items"] = kTokenIdRange;
    return body_arg("prompt", {{"type", nlohmann::json::array({"string", "array"})}, {"items", item}},
                    "The text to continue, as a string or an array of strings.", {.required = true});
}();

// Embeddings: strings, or the token ids of OpenAI's format (one list, or one per input).
inline const RouteArg kEmbeddingInputArg = [] {
    nlohmann::json item = kTokenIdSchema;
    item["type"] = nlohmann::json::array({"string", "integer", "array"});
    item["items"] = kTokenIdSchema;
    return body_arg("input", {{"type", nlohmann::json::array({"string", "array"})}, {"minItems", 1}, {"items", item}},
                    "The text to embed, as a string or an array of strings.", {.required = true});
}();

// Chat completions and completions: require_llm refuses a model that is no LLM.
inline const RouteErrorDoc kNotAnLlmError{ErrorKind::InvalidRequest, "",
                                          "`model` is not an LLM, which is checked before it loads"};

// True when the request's model is an LLM or unknown to the model registry
// (the loader's to answer); otherwise writes the 400 refusal "This model does
// not support <operation>. Only LLM models support this endpoint." and
// answers false. Asked before the load, so that the refusal evicts nothing.
// The model's record is its lookup's while that lookup still names it
// (CallRecord::looked_up).
bool require_llm(const ServerContext& ctx, const RouteRequest& request, std::string_view operation,
                 httplib::Response& response);

// Where a body naming `model` may go on as it arrives: `child_path` of the
// loaded child of a model named as it is, where its backend takes such a body
// (WrappedServer::unchanged_body_target; an alias has its body's model
// renamed, so it goes on changed); none otherwise.
std::optional<utils::ForwardedBody::Target> unchanged_body_target(const ServerContext* context,
                                                                  const std::string& model,
                                                                  const std::string& child_path);

// The body's decision, in the request's call record, once the body is final:
// the client's own text of the body, marked to be sent on in its place where
// the body's paths allow it (ArrivingBody::send_as_sent), and whether a
// backend may answer with its child's own body (ArrivingBody::may_pass_reply_on):
// neither when a routing decision is attached to the answer.
void decide_body(RouteRequest& request);

// Answers with the router's server-sent events for the body, logged as
// "<METHOD> <path> - Streaming" with the path the client asked for.
void stream_router_events(const RouteRequest& request, httplib::Response& response, StreamProducer producer);

// Answers a backend's parsed reply that is no error: the routing decision
// attached, 200, and the reply's token usage recorded for its server.
void answer_routed_reply(ServerContext* ctx, const RouteRequest& request, TextReply& reply,
                         httplib::Response& response);

// Answers the child's body of a reply passed on (TextReply): 200, as it is,
// with its usage recorded as answer_routed_reply records it.
void answer_passed_on_reply(ServerContext* ctx, const RouteRequest& request, TextReply& reply,
                            httplib::Response& response);

// "<METHOD> <path> - <outcome>", as the client asked, and " <reason>" when
// there is one. The text is the calling thread's and holds until the
// thread's next request line.
const std::string& request_log_line(const httplib::Request& request, std::string_view outcome,
                                    std::string_view reason = {});

// "<METHOD> <path> - <status> <reason>": the request line of a finished
// non-streamed request as the client asked it, with the status actually
// sent. The text is the calling thread's and holds until the thread's next
// request line.
const std::string& response_log_line(const httplib::Request& request, int status);

// The one record of a finished non-streamed text request: response_log_line
// for an answer below 400, else the failed request's record with its reason
// (log_failed_request), at its status's level.
void log_text_reply(const RouteRequest& request, const httplib::Response& response);

// The description of the streamed form: one event schema, or the stream's
// error event; the stream ends with "data: [DONE]", or without done_marker
// with an event of its own.
nlohmann::json event_stream_schema(const nlohmann::json& event_schema, bool done_marker = true);

}  // namespace nimbo
