#pragma once
// The messages route's road for cloud models of providers that speak the
// Anthropic wire format: the client's body goes to the provider's Messages
// endpoint unconverted (only "model" becomes the provider's own id), and the
// provider's answer comes back as it is, JSON or event stream.

#include <optional>
#include <string>

#include "server/backends/call_record.h"
#include "server/models/cloud/cloud_providers.h"

namespace httplib {
struct DataSink;
struct Response;
}  // namespace httplib

namespace nimbo {

struct RouteErrorDoc;
struct RouteRequest;
struct ServerContext;

// One request to a provider.
struct CloudRelayRequest {
    std::string url;
    ProviderHeaders headers;
    int scheme_mode = 0;  // plain_http_mode: 2 lets an http:// URL through, 0 does not
    std::string body;     // compact JSON
};

struct CloudRelayPlan {
    bool is_cloud = false;  // an "anthropic" provider's model: the relay road
    std::optional<CloudRelayRequest> relay{};
    const RouteErrorDoc* error = nullptr;  // set when the relay is refused
    std::string message{};
};

// Not cloud unless the model exists, its recipe is "cloud", its provider is
// named and speaks "anthropic". Such a model is refused, in this order, for a
// provider without base URL (500), without API key (401), with an http://
// base URL but no insecure-HTTP opt-in (400), and for a model without a
// checkpoint (500); otherwise the plan holds the relay request. No message
// ever holds the key.
CloudRelayPlan plan_cloud_relay(const ServerContext& ctx, const std::string& model, const RouteRequest& request);

// Sends the relay and writes the client's answer: the provider's status,
// body and rate-limit headers, or a 502 when the request fails; a stream is
// relayed through relay_cloud_stream.
void relay_cloud_request(const CloudRelayRequest& relay, bool stream, const std::string& model,
                         const RouteRequest& request, httplib::Response& response);

// Passes the provider's event stream to the sink unchanged; a provider error
// (its body read up to 64 KiB, then the transfer aborted) or a broken
// transfer ends the stream with one "error" event. Always ends the sink. The
// transfer stops once the call's client has gone.
void relay_cloud_stream(const CloudRelayRequest& relay, const std::string& model, httplib::DataSink& sink,
                        const CallRecord& call = CallRecord::none());

// One "error" event: "cloud request for '<model>' " + detail, with the
// Anthropic error type of the status.
void write_relay_stream_error(httplib::DataSink& sink, const std::string& model, int status, const std::string& detail);

}  // namespace nimbo
