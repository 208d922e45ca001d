#pragma once
// How routes hand results to the client: backend replies passed through,
// buffered producers, server-sent event streams.

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/streaming_proxy.h"
#include "server/backends/telemetry_identity.h"
#include "server/core/route_decision.h"
#include "server/core/route_request.h"
#include "server/core/route_spec.h"

namespace httplib {
class DataSink;
struct Response;
}  // namespace httplib

namespace nimbo {

struct ServerContext;

// The value as an HTTP error status: a JSON integer from 400 to 599, else 0.
int http_error_status(const nlohmann::json& value);

// The status to answer a backend reply with: the status the error names, or fallback.
int backend_error_status(const nlohmann::json& reply, int fallback);

// The reply as the body, with backend_error_status(reply, doc.status).
void write_backend_response(const nlohmann::json& reply, httplib::Response& response, const RouteErrorDoc& doc);

using BufferedProducer = std::function<void(httplib::DataSink& sink)>;

// Runs the producer into memory and answers with what it wrote: 502 when it
// wrote nothing, the backend's error when that was all it wrote.
void write_buffered_backend_reply(httplib::Response& response, const std::string& content_type,
                                  const BufferedProducer& producer);

// The error object a backend wrote as its whole output, or null.
nlohmann::json parse_sse_data_line(const std::string& text);

// Prepares a streamed response whose producer runs while the response is
// sent, on the same worker thread, from copies of what it needs.
void begin_sse_response(const RouteRequest& request, httplib::Response& response, StreamProducer producer,
                        const std::string& content_type);

// "event: <event>\ndata: <json>\n\n" in one write; the write's result.
bool write_sse_event(httplib::DataSink& sink, const std::string& event, const nlohmann::json& data);

// Logs the token usage of a finished non-streamed reply that carries "usage"
// or "timings" and records it with the router of the context: for
// `served_by`, the server the request went to, when given; else for the
// loaded server the request's model names now.
void record_usage(ServerContext* ctx, const nlohmann::json& reply, const RouteRequest& request,
                  const TelemetryIdentity* served_by = nullptr);
// The same for usage already read from the reply.
void record_reply_usage(ServerContext* ctx, const StreamingProxy::TelemetryData& usage, const RouteRequest& request,
                        const TelemetryIdentity* served_by = nullptr);

}  // namespace nimbo
