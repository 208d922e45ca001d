/*
 * Decides whether a messages request goes straight to a cloud provider, builds that outgoing
 * request, and copies the answer back. plan_cloud_relay runs first and ends in one of three
 * states: not a relayed model, a refusal with its error record, or a complete CloudRelayRequest.
 * relay_cloud_request then sends the request, buffered through relay_json or streamed through
 * relay_cloud_stream. The two paths report failure differently: the buffered one can still set the
 * HTTP status, while the streamed one appends an "error" event to what was already sent.
 */
#include "server/routes/anthropic/cloud_relay.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/streaming_proxy.h"
#include "server/core/backend_replies.h"
#include "server/core/error_bodies.h"
#include "server/core/route_helpers.h"
#include "server/core/route_request.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/routes/anthropic/messages_docs.h"
#include "server/server_context.h"
#include "server/utils/http/http_client.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

// A failing provider's body is read this far for the error message; the
// rest is not worth waiting for.
constexpr std::size_t kRelayErrorBodyLimit = 65536;

// With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
// default handler would make dump() throw on them.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Leaves plan.is_cloud as the caller set it and plan.relay empty, which is how a refusal is told
// from a local model. The plan stores the address of the error record, so the record must outlive
// it; pass namespace-scope constants, not temporaries.
CloudRelayPlan refuse(CloudRelayPlan plan, const RouteErrorDoc& error, std::string message) {
    plan.error = &error;
    plan.message = std::move(message);
    return plan;
}

// The provider's headers, then the client's Anthropic version and beta
// headers, repeated ones joined with ",".
ProviderHeaders relay_headers(const CloudProviderRegistry& registry, const std::string& provider,
                              const std::string& api_key, const httplib::Request& client) {
    ProviderHeaders headers = provider_request_headers(registry.auth_header(provider), api_key, "anthropic");
    headers["Content-Type"] = "application/json";
    // Tells the client's first value, which replaces one already stored under the lower-case key,
    // from its repeats, which are appended. Two anthropic-beta headers "a" and "b" give "a,b".
    std::set<std::string> taken;
    for (const auto& [name, value] : client.headers) {
        const std::string lower = utils::to_lower(name);
        // Other client headers, its own credentials among them, are not forwarded; the provider is
        // addressed with the configured key.
        if (lower != "anthropic-beta" && lower != "anthropic-version") continue;
        if (taken.insert(lower).second) {
            headers[lower] = value;
        } else {
            headers[lower] += "," + value;
        }
    }
    return headers;
}

CloudRelayRequest build_relay(const RouteRequest& request, const std::string& base_url, const std::string& checkpoint,
                              bool allow_insecure_http, ProviderHeaders headers) {
    // Works on a copy, so request.body keeps the model name the client sent.
    nlohmann::json body = request.body;
    body["model"] = checkpoint;
    std::string url = join_provider_url(base_url, "/messages");
    // "beta" arrives as a query argument and not in the body, so it has to be put on the new URL
    // by hand. A value other than "true" is dropped here.
    if (json_string_or(request, kBetaArg, "") == "true") url += "?beta=true";
    return {std::move(url), std::move(headers), plain_http_mode(base_url, allow_insecure_http), compact(body)};
}

// Compares case-sensitively against lower-case names. The rfind from position 0 is a prefix test:
// "anthropic-ratelimit-requests-limit" passes, "content-length" does not.
bool is_relayed_header(const std::string& name) {
    return name == "retry-after" || name == "request-id" || name.rfind("anthropic-ratelimit-", 0) == 0;
}

// The plain cast relies on plain_http_mode's numbers matching the enumerators of
// HttpSecurityPolicy; renumbering one side means changing the other.
utils::HttpSecurityPolicy scheme_policy(const CloudRelayRequest& relay) {
    return static_cast<utils::HttpSecurityPolicy>(relay.scheme_mode);
}

void relay_json(const CloudRelayRequest& relay, const std::string& model, httplib::Response& response) {
    try {
        // The whole answer is held in memory before the client gets a byte, hence both the size
        // limit and the budget.
        const utils::HttpResponse answer = utils::HttpClient::post(relay.url, relay.body,
                                                                   {.headers = relay.headers,
                                                                    .timeout_s = 0,
                                                                    .policy = scheme_policy(relay),
                                                                    .max_body_bytes = kMaxProviderAnswerBytes,
                                                                    .budget = &provider_answer_budget()});
        // An error answer from the provider is no exception here: a 429 reaches the client as 429
        // with its own body and retry-after. The 502 below is for requests that throw.
        response.status = answer.status_code;
        for (const auto& [name, value] : answer.headers) {
            if (is_relayed_header(name)) response.set_header(name, value);
        }
        response.set_content(answer.body, "application/json");
    } catch (const std::exception& e) {
        write_anthropic_error(response, kRelayFailedError, "cloud request for '" + model + "' failed: " + e.what());
    }
}

// Forms the end of the sentence that write_relay_stream_error begins: status 529 with an empty
// body gives "failed with status 529", and with body "busy" it gives "failed with status 529:
// busy".
std::string status_detail(int status, const std::string& error_body) {
    std::string detail = "failed with status " + std::to_string(status);
    if (!error_body.empty()) detail += ": " + error_body;
    return detail;
}

// What one streamed relay has seen; the transfer's callbacks share it.
struct StreamRelayState {
    // Starts at 200, so a chunk counts as event stream data unless on_status has reported
    // something else.
    int status = 200;
    // Separates a transfer that broke after the provider answered from one that never got an
    // answer; the error text differs.
    bool got_status = false;
    std::string error_body;
};

}  // namespace

CloudRelayPlan plan_cloud_relay(const ServerContext& ctx, const std::string& model, const RouteRequest& request) {
    CloudRelayPlan plan;
    // A default plan has is_cloud false, which sends the caller down the local road. An unknown
    // model takes that road too and is reported there.
    if (!ctx.model_manager || !ctx.cloud_providers || !ctx.model_manager->model_exists(model)) return plan;
    ModelInfo info;
    try {
        info = ctx.model_manager->get_model_info(model);
    } catch (const std::exception&) {
        // A failed lookup counts as not relayed instead of failing the request here.
        return plan;
    }
    // Refers into `info`, which therefore has to stay alive and unchanged until the plan is built.
    const std::string& provider = info.cloud_provider;
    const CloudProviderRegistry& registry = *ctx.cloud_providers;
    if (!backends::recipe_trait(info.recipe, &backends::RecipeDef::remote) || provider.empty() ||
        registry.wire_format(provider) != "anthropic")
        return plan;
    // Set before the checks below, so that a refused cloud model is answered with its refusal and
    // never falls through to the local road.
    plan.is_cloud = true;

    const std::string base_url = registry.base_url(provider);
    if (base_url.empty()) {
        return refuse(std::move(plan), kRelayNoBaseUrlError, "provider '" + provider + "' has no base URL configured");
    }
    const std::string api_key = registry.api_key(provider);
    if (api_key.empty()) {
        return refuse(std::move(plan), kRelayNoApiKeyError,
                      "no API key for provider '" + provider + "'; set " + cloud_api_key_env_var(provider) +
                          " or POST /v1/cloud/auth");
    }
    const bool allow_insecure_http = registry.allow_insecure_http(provider);
    // Tested before any request is built, so the key cannot leave over plain HTTP unless the
    // provider was installed with the opt-in.
    if (is_plain_http_url(base_url) && !allow_insecure_http) {
        return refuse(std::move(plan), kRelayInsecureUrlError,
                      "provider '" + provider +
                          "' uses an http:// base URL; re-install it with --allow-insecure-http to send the API key in "
                          "plaintext");
    }
    const std::string checkpoint = info.checkpoint("main");
    if (checkpoint.empty()) {
        return refuse(std::move(plan), kRelayNoCheckpointError,
                      "cloud model '" + model + "' is missing the 'checkpoint' field (provider's upstream model id)");
    }
    // Dereferences request.request for the client's headers, so the RouteRequest must come from a
    // real HTTP request.
    plan.relay = build_relay(request, base_url, checkpoint, allow_insecure_http,
                             relay_headers(registry, provider, api_key, *request.request));
    return plan;
}

void relay_cloud_request(const CloudRelayRequest& relay, bool stream, const std::string& model,
                         const RouteRequest& request, httplib::Response& response) {
    if (!stream) return relay_json(relay, model, response);
    // The callback captures copies of the relay and the model name, so it does not depend on the
    // caller's references staying valid. It ignores the body it is handed, because relay.body
    // already holds the rewritten one.
    begin_sse_response(
        request, response,
        [relay, model](const std::string&, httplib::DataSink& sink, CallRecord& call) {
            relay_cloud_stream(relay, model, sink, call);
        },
        "text/event-stream");
}

void relay_cloud_stream(const CloudRelayRequest& relay, const std::string& model, httplib::DataSink& sink,
                        const CallRecord& call) {
    StreamRelayState state;
    // is_writable is a std::function that may be empty; a sink without one counts as writable.
    const auto client_writable = [&sink] { return !sink.is_writable || sink.is_writable(); };
    // The provider's bytes pass unsplit: the watch finds where they stand.
    StreamClientWatch client(sink, call.cancel, call.client, kEventStreamProbe);
    // Returning false stops the transfer. Event data goes on to the client, while the body of a
    // failed answer is collected for the message and not passed through.
    const auto on_chunk = [&state, &client](const char* data, std::size_t length) {
        if (state.status == 200) return client.write(data, length);
        // Taking the smaller length keeps error_body within the limit, so the subtraction cannot
        // wrap. With 65000 bytes held and a 1000-byte chunk, 536 are appended, the limit is
        // reached and the transfer stops.
        state.error_body.append(data, std::min(length, kRelayErrorBodyLimit - state.error_body.size()));
        return state.error_body.size() < kRelayErrorBodyLimit;
    };
    utils::StreamOptions options;
    options.headers = relay.headers;
    options.policy = scheme_policy(relay);
    options.on_status = [&state](int status) {
        state.status = status;
        state.got_status = true;
    };
    // Lets a departed client be noticed while the provider is silent, when there is no write that
    // could fail.
    options.should_cancel = [&client] {
        return client.look(std::chrono::steady_clock::now()) == StreamClientWatch::Look::Gone;
    };
    // A client that has gone is told nothing.
    const auto report = [&](int status, const std::string& detail) {
        if (client_writable()) write_relay_stream_error(sink, model, status, detail);
    };
    try {
        const utils::HttpResponse result = utils::HttpClient::post_stream(relay.url, relay.body, on_chunk, options);
        // The status seen by on_status wins when it is an error, since on_chunk may have cut that
        // transfer short on purpose.
        const int status = state.status != 200 ? state.status : result.status_code;
        if (status != 200) {
            report(status, status_detail(status, state.error_body));
        } else if (result.curl_code != 0) {
            // The answer began well and then broke, so the events already sent stand and the error
            // event follows them.
            report(kRelayFailedError.status, "stream ended early: " + result.error);
        }
    } catch (const utils::HttpClientException& e) {
        // The HTTP client throws for a transfer the provider cut short.
        if (state.status != 200) {
            // The provider's own error says more than the transport error, so it is reported even
            // though the transfer also threw.
            report(state.status, status_detail(state.status, state.error_body));
        } else if (state.got_status) {
            report(kRelayFailedError.status, std::string("stream ended early: ") + e.what());
        } else {
            report(kRelayFailedError.status, std::string("failed: ") + e.what());
        }
    } catch (const std::exception& e) {
        report(kRelayFailedError.status, std::string("failed: ") + e.what());
    }
    // The normal path and the catch blocks all meet here; an early return above would leave the
    // client's stream open.
    sink.done();
}

void write_relay_stream_error(httplib::DataSink& sink, const std::string& model, int status,
                              const std::string& detail) {
    const std::string message = "cloud request for '" + model + "' " + detail;
    // Wraps the text as a backend-style error object, so the conversion used for local backend
    // errors also picks the type here.
    write_sse_event(sink, "error", anthropic_error_from_backend(nlohmann::json{{"message", message}}, status));
}

}  // namespace nimbo
