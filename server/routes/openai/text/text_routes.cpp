/*
 * Supplies what the OpenAI-style text handlers share around a backend call: registration, the
 * model check, the choice of how a body travels, the answers and the log lines. Before the call,
 * require_llm may refuse the model and decide_body stores in the call record how request and reply
 * may go on. Afterwards a reply is answered as the child's own bytes or as parsed JSON carrying
 * the routing decision, or a stream is begun. Both line builders return the same per-thread
 * string, so a reference from one is overwritten by the thread's next call to either.
 */
#include "server/routes/openai/text/text_routes.h"

#include <charconv>
#include <utility>

#include <httplib.h>

#include "server/core/backend_replies.h"
#include "server/core/error_bodies.h"
#include "server/core/request_middleware.h"
#include "server/core/route_helpers.h"
#include "server/core/route_registry.h"
#include "server/router/router.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/log/log.h"

namespace nimbo {

RouteMaker make_completions_route, make_responses_route, make_embeddings_route;

void register_openai_text_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(
        context, {make_chat_completions_route, make_completions_route, make_responses_route, make_embeddings_route});
}

// Every request writes one, and the thread's string keeps its room for the next.
const std::string& request_log_line(const httplib::Request& request, std::string_view outcome,
                                    std::string_view reason) {
    constexpr std::string_view kDash = " - ";
    // Per-thread scratch, no request's state once written: its text is delivered at once; a string of each
    // request's own would be allocated for every request.
    thread_local std::string line;
    line.clear();
    // A part longer than kMaxQuotedValue goes in as an excerpt, so a huge path cannot fill the
    // log. The space is added once the line holds something, which puts it between method and
    // path.
    for (const std::string_view part : {std::string_view(request.method), std::string_view(request.path)}) {
        if (!line.empty()) line += ' ';
        if (part.size() <= log::kMaxQuotedValue)
            line.append(part);
        else
            line.append(log::excerpt(part));
    }
    // For GET and /v1/x with outcome "404" and reason "Not Found" the line becomes "GET /v1/x -
    // 404 Not Found"; an empty reason leaves no trailing space.
    line.append(kDash).append(outcome);
    if (!reason.empty()) line.append(" ").append(reason);
    return line;
}

const std::string& response_log_line(const httplib::Request& request, int status) {
    // A 32-bit int needs at most 11 characters with its sign, so to_chars has room and its end
    // pointer marks the last digit. The view into this buffer ends with the function, which is
    // enough because request_log_line copies it.
    char digits[16];
    const std::string_view code(digits, std::to_chars(digits, digits + sizeof digits, status).ptr - digits);
    return request_log_line(request, code, http_reason_phrase(status));
}

void log_text_reply(const RouteRequest& request, const httplib::Response& response) {
    if (response.status >= 400) return log_failed_request(*request.request, response);
    LOG_INFO_DEFERRED_TEXT("Server", response_log_line(*request.request, response.status));
}

nlohmann::json event_stream_schema(const nlohmann::json& event_schema, bool done_marker) {
    const nlohmann::json error_object = object_schema(
        {{"message", kStringSchema},
         {"type", described(kStringSchema, "Such as `backend_error`.")},
         {"status_code",
          described(kIntegerSchema, "The backend's status, or 502 when it closed the stream without a response.")}});
    // `error` may be an object or a bare string, and it is the one member required here; the
    // object's own members are listed without a required list.
    nlohmann::json error_event = object_schema({{"error", one_of_schema({error_object, kStringSchema})}}, {"error"});
    error_event["title"] = "Error event";
    error_event["description"] =
        "Sent in place of the rest of the stream when the backend fails after the stream has started. No `[DONE]` "
        "follows it.";
    // The flag changes the wording alone: both forms offer the same two alternatives, the route's
    // own event and the error event.
    return {{"description", done_marker ? "One event per `data:` line. The stream ends with `data: [DONE]`."
                                        : "One event per `data:` line. The stream ends with its last event, such as "
                                          "`response.completed`."},
            {"oneOf", nlohmann::json::array({event_schema, error_event})}};
}

bool require_llm(const ServerContext& ctx, const RouteRequest& request, std::string_view operation,
                 httplib::Response& response) {
    std::optional<ModelType> type;
    // A lookup that still names the model settles the question even when it found no record; the
    // router is asked only when there is no such lookup.
    if (const models::ModelLookup* lookup = request.call.looked_up(request.model)) {
        if (lookup->info) type = lookup->info->type;
    } else if (const auto info = ctx.router ? ctx.router->find_model_info(request.model) : std::nullopt) {
        type = info->type;
    }
    // An empty type means nobody knows the model, and that passes, so an unknown name is not
    // reported as a model of the wrong kind.
    if (!type || *type == ModelType::Llm) return true;
    write_openai_error(response, kNotAnLlmError,
                       std::string("This model does not support ")
                           .append(operation)
                           .append(". Only LLM models support this endpoint."),
                       "invalid_request_error");
    return false;
}

std::optional<utils::ForwardedBody::Target> unchanged_body_target(const ServerContext* context,
                                                                  const std::string& model,
                                                                  const std::string& child_path) {
    // An unchanged body still carries the client's model name, so the resolved name must equal it
    // exactly.
    if (!context || !context->router || resolve_model_name(context, model, true) != model) return std::nullopt;
    const auto server = context->router->find_server(model);
    return server ? server->unchanged_body_target(child_path) : std::nullopt;
}

void stream_router_events(const RouteRequest& request, httplib::Response& response, StreamProducer producer) {
    // Neither this record's flush nor the client's head comes before the child's request.
    LOG_INFO_DEFERRED_TEXT("Server", request_log_line(*request.request, "Streaming"));
    // The hold has to be in place before begin_sse_response starts the stream, and the producer is
    // moved away there, so nothing may use it afterwards.
    if (request.call.client) request.call.client->hold_stream_head();
    begin_sse_response(request, response, std::move(producer), "text/event-stream");
}

void decide_body(RouteRequest& request) {
    // Reads whether a decision is present, so routing must have run before this; called earlier,
    // it would treat a routed request as unrouted.
    const bool routed = request.route_dispatch.has_value();
    request.call.text = request.arriving.send_as_sent(request.request->body, routed);
    request.call.may_pass_on = request.arriving.may_pass_reply_on(routed);
}

void answer_passed_on_reply(ServerContext* ctx, const RouteRequest& request, TextReply& reply,
                            httplib::Response& response) {
    response.status = 200;
    // Moves the body out of the reply, which is empty of use from here on. The usage below comes
    // from the reply's own field, so no JSON is parsed on this path.
    take_content(response, std::move(reply.body), "application/json");
    if (reply.records_usage) record_reply_usage(ctx, reply.usage, request, reply.served_by.get());
}

void answer_routed_reply(ServerContext* ctx, const RouteRequest& request, TextReply& reply,
                         httplib::Response& response) {
    // The decision goes in before the answer is written; afterwards it would miss the body sent.
    // Usage is then read from the parsed answer itself.
    attach_route_decision(reply.answer, response, request.route_dispatch);
    write_json_answer(response, 200, reply.answer);
    record_usage(ctx, reply.answer, request, reply.served_by.get());
}

}  // namespace nimbo
