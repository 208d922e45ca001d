// GET stats: the router's performance statistics: the latest request's token
// counts and timings, counters since start-up, routing counters and the
// streams generating output right now.

#include <exception>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/router/router.h"
#include "server/routes/nimbari/system/system_routes.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Publishes the router's performance figures as JSON, with a schema that documents them for the
// API reference. answer_stats sends what performance_stats_json returns without reshaping it, so
// the router alone decides which members appear. Nothing here compares the two, and a figure
// added, renamed or dropped in the router has to be mirrored in stats_schema by hand. The schema
// marks no member as required. Figures of the latest request may be null, while the running totals
// are plain integers, so a client can add up or compare totals without a null check.
json stats_schema() {
    return object_schema(
        {{"time_to_first_token",
          described(
              types_schema({"number", "null"}),
              "Seconds until the latest request's first token, as the backend reported it; a reliable figure needs "
              "backend timing, since the first streamed chunk is not necessarily the first token. `null` when no "
              "timing was available, for example for non-streaming OpenAI-compatible cloud completions.")},
         {"tokens_per_second", described(types_schema({"number", "null"}),
                                         "Generation speed of the latest request, as the backend reported it or as "
                                         "computed from a streamed response; `null` when no timing was available.")},
         {"input_tokens", described(types_schema({"integer", "null"}), "Number of tokens processed")},
         {"output_tokens", described(types_schema({"integer", "null"}), "Number of tokens generated")},
         {"prompt_tokens", described(types_schema({"integer", "null"}), "Total prompt tokens including cached tokens")},
         {"cache_tokens", described(types_schema({"integer", "null"}),
                                    "Prompt tokens of the last request served from the backend's prefix cache "
                                    "(llama.cpp `timings.cache_n`, or `usage.prompt_tokens_details.cached_tokens` or "
                                    "the Responses-style `input_tokens_details.cached_tokens` of OpenAI-compatible "
                                    "cloud providers); `null` when the last request reported no cache use.")},
         {"request_count_total", described(kIntegerSchema, "Requests served since server start")},
         {"input_tokens_total", described(kIntegerSchema, "Input tokens since server start")},
         {"output_tokens_total", described(kIntegerSchema, "Output tokens since server start")},
         {"prompt_tokens_total", described(kIntegerSchema, "Prompt tokens since server start")},
         {"cache_tokens_total",
          described(kIntegerSchema, "Prompt tokens served from the prefix cache since server start")},
         {"routing_decisions_total",
          described(kIntegerSchema, "Routing decisions made by `collection.router` dispatch")},
         {"routing_switches_total",
          described(kIntegerSchema,
                    "Routing decisions that changed a conversation's routed model, a measure of route ping-pong; a "
                    "conversation is identified by a hash of the system prompt and the first user message.")},
         {"live",
          described(object_schema({{"active_requests",
                                    described(kIntegerSchema, "Streams that produced output in the last few seconds.")},
                                   {"estimated_tokens_per_second",
                                    described(kNumberSchema, "Their combined generation rate, estimated.")}}),
                    "The streams generating output right now. The rate is estimated from streamed text, not counted, "
                    "so the last-request fields are the exact numbers; status and keep-alive events are ignored, and "
                    "both values drop to zero about 3 seconds after output stops or as soon as a request ends.")}});
}

// Needs a router, as the pointer is used unchecked. Unlike the metrics handler this one catches
// nothing, so an exception from the router or from dump() leaves the function and is left to the
// caller.
void answer_stats(ServerContext& ctx, httplib::Response& response) {
    response.status = 200;
    // dump() without arguments writes compact JSON and throws if a string in it is not valid
    // UTF-8. It runs before set_content is entered, so a failure leaves no half-written body
    // behind.
    response.set_content(ctx.router->performance_stats_json().dump(), "application/json");
}

}  // namespace

// Passes kPlainErrorReply as a third argument, which the health, live and metrics routes do not,
// and lists kUnexpectedError because the handler lets exceptions out. The path has no leading
// slash and no prefixes entry, in contrast to /metrics, which is tied to PathScope::Root.
RouteRecord make_stats_route() {
    return monitoring_route({.id = "nimbari.stats",
                             .methods = {"GET"},
                             .paths = {"stats"},
                             .responses = {{ResponseFormat::Json, stats_schema()}},
                             .errors = {kUnexpectedError}},
                            answer_stats, kPlainErrorReply);
}

}  // namespace nimbo
