// The streamed road of a cloud model: the provider's events go to the client
// as they arrive, usage chunks the relay asked for itself are dropped, the
// token counts go to the caller at the end, and the stream always closes with
// one "[DONE]" or one error event.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <curl/curl.h>
#include <httplib.h>

#include "server/backends/call_record.h"
#include "server/backends/cloud/cloud_server.h"
#include "server/backends/streaming_proxy.h"
#include "server/service_errors.h"
#include "server/utils/http/sse_lines.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;
using Telemetry = StreamingProxy::TelemetryData;

constexpr size_t kLoggedBodyBytes = 200;

Telemetry error_telemetry(const std::string& text) {
    Telemetry data;
    data.error = text;
    return data;
}

void report(const WrappedServer::TelemetryCallback& on_complete, const Telemetry& data) {
    if (on_complete) on_complete(data);
}

bool write_text(httplib::DataSink& sink, const std::string& text) { return sink.write(text.data(), text.size()); }

// The end of a stream is a whole line that says so; text that merely holds
// the marker (a token, a split chunk) is not.
bool is_done_line(const std::string& line) { return line == "data: [DONE]" || line == "data:[DONE]"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A transfer stopped for a client that went (or for the call's cancel): the
// provider's request ends with it, and nothing more is sent.
void report_client_gone(const utils::HttpResponse& response, const WrappedServer::TelemetryCallback& on_complete) {
    LOG_INFO("Cloud") << "Client disconnected during stream: CURL error: " << response.error;
    report(on_complete, error_telemetry("Client disconnected during stream"));
}

// Why the chunk callback stopped a transfer that the client still reads.
enum class HeldStop { None, FailureLogged, TooLarge, PastBudget };

// The state of one event-stream relay; the transfer's chunk callback owns it.
struct EventRelay {
    httplib::DataSink& client;
    // Told where the answer stands; null when a converter writes the client itself.
    StreamClientWatch* watch = nullptr;
    bool strip_usage_chunks = false;
    int status = 200;
    HeldStop stop = HeldStop::None;
    bool first_chunk = true;
    bool is_event_stream = false;
    bool saw_done = false;
    bool line_empty = true;  // the last line read was empty: it ended an event
    bool first_data_seen = false;
    double time_to_first_token = 0;
    Clock::time_point stream_start = Clock::now();
    utils::SseLines lines{};
    std::string raw_body{};
    // raw_body's bytes of a reply held whole, against every provider answer's budget.
    utils::HeldAnswerBytes held{&provider_answer_budget()};
    UsageCounters usage{};

    void read_line(const std::string& line) {
        line_empty = line.empty();
        usage.update_from_line(line);
        if (is_done_line(line)) saw_done = true;
    }

    bool on_chunk(const char* data, size_t length) {
        if (length == 0) return true;
        if (first_chunk) {
            first_chunk = false;
            size_t i = 0;
            while (i < length && std::isspace(static_cast<unsigned char>(data[i]))) ++i;
            is_event_stream = i < length && (data[i] == 'd' || data[i] == ':');
        }
        if (!is_event_stream) return hold(data, length);
        const std::string_view chunk(data, length);
        if (!first_data_seen && chunk.find("data:") != std::string_view::npos) {
            first_data_seen = true;
            time_to_first_token = seconds_since(stream_start);
        }
        if (!strip_usage_chunks) {
            lines.feed(chunk, [this](std::string_view line) { read_line(std::string(line)); });
            tell_where();
            return client.write(data, length);
        }
        bool ok = true;
        bool written = false;
        lines.feed(chunk, [&](std::string_view view) {
            const std::string line(view);
            read_line(line);
            if (is_usage_only_chunk(line)) return;
            written = true;
            const std::string text = line + "\n";
            if (!client.write(text.data(), text.size())) ok = false;
        });
        // Only whole lines went: the answer ends where the last one written did.
        if (written && watch) watch->between_events(line_empty);
        return ok;
    }

    // The chunk went whole: it ends between events when its last line ended one.
    void tell_where() {
        if (watch) watch->between_events(lines.pending().empty() && line_empty);
    }

    // An answer that is no event stream: a failure's only as far as it is
    // logged, the rest not waited for; a reply whole, up to the bound.
    bool hold(const char* data, size_t length) {
        if (status != 200) {
            raw_body.append(data, std::min(length, kLoggedBodyBytes - raw_body.size()));
            if (raw_body.size() < kLoggedBodyBytes) return true;
            stop = HeldStop::FailureLogged;
            return false;
        }
        if (raw_body.size() + length > kMaxProviderAnswerBytes) {
            stop = HeldStop::TooLarge;
            return false;
        }
        if (!held.take(length)) {
            stop = HeldStop::PastBudget;
            return false;
        }
        raw_body.append(data, length);
        return true;
    }

    // The unterminated tail of a stream that ended cleanly.
    void finish_tail() {
        const std::string tail = lines.take_pending();
        if (tail.empty()) return;
        read_line(tail);
        if (strip_usage_chunks && !is_usage_only_chunk(tail)) client.write(tail.data(), tail.size());
    }
};

}  // namespace

void CloudServer::forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                            bool event_stream, int timeout_seconds, const CallRecord& call,
                                            const TelemetryCallback& on_complete) {
    if (!loaded_) {
        write_text(sink, make_sse_error_event("Cloud model not loaded", "model_not_loaded"));
        sink.done();
        report(on_complete, error_telemetry("Cloud model not loaded"));
        return;
    }
    if (uses_foreign_wire_format()) {
        const json refusal = wire_format_refusal_json();
        write_text(sink, make_sse_error_event(wire_format_refusal_message(), "unsupported_operation",
                                              refusal["error"]["details"]));
        sink.done();
        report(on_complete, error_telemetry(wire_format_refusal_message()));
        return;
    }
    const std::string endpoint = path.starts_with("/v1") ? path.substr(3) : path;

    std::string upstream_body = body;
    bool strip_usage_chunks = false;
    try {
        json request = json::parse(body);
        request["model"] = upstream_model_;
        utils::normalize_max_tokens(request);
        if (event_stream && (endpoint == "/chat/completions" || endpoint == "/completions")) {
            json& options = request["stream_options"];
            if (!options.is_object()) options = json::object();
            if (!options.contains("include_usage") || !options["include_usage"].get<bool>()) {
                options["include_usage"] = true;
                strip_usage_chunks = true;
            }
        }
        upstream_body = request.dump();
    } catch (const json::exception&) {
        upstream_body = body;
        strip_usage_chunks = false;
    }

    const ProviderRequestConfig config = provider_request_config();
    if (config.refuse_plain_http) {
        write_text(sink, make_sse_error_event(insecure_http_message(), kBackendErrorType,
                                              {{"provider", provider_}, {"code", "insecure_http_requires_opt_in"}}));
        sink.done();
        return;
    }
    if (config.api_key.empty() || config.base_url.empty()) {
        write_text(sink,
                   make_sse_error_event(credentials_message(false), kBackendErrorType, {{"provider", provider_}}));
        sink.done();
        report(on_complete, error_telemetry("Missing API credentials"));
        return;
    }
    utils::StreamOptions options;
    for (auto& [name, value] : provider_request_headers(config.auth, config.api_key, "openai"))
        options.headers[name] = value;
    options.idle_timeout_s = timeout_seconds;
    options.policy = config.http_policy;
    const std::string url = join_provider_url(config.base_url, endpoint);
    try {
        if (event_stream) {
            relay_event_stream(url, upstream_body, options, strip_usage_chunks, sink, call, on_complete);
        } else {
            relay_raw(url, upstream_body, options, sink, call, on_complete);
        }
    } catch (const std::exception& e) {
        const std::string text = e.what();
        LOG_ERROR("Cloud") << "Streaming request failed: " << text;
        report(on_complete, error_telemetry(text));
        write_text(sink, make_sse_error_event(text, "streaming_error"));
        sink.done();
    }
}

void CloudServer::relay_event_stream(const std::string& url, const std::string& body,
                                     const utils::StreamOptions& options, bool strip_usage_chunks,
                                     httplib::DataSink& sink, const CallRecord& call,
                                     const TelemetryCallback& on_complete) const {
    const ConvertedStream* const converted = call.converted;
    StreamClientWatch watch(converted ? converted->client : sink, call.cancel, call.client,
                            converted ? converted->probe : kEventStreamProbe);
    EventRelay relay{.client = sink, .watch = converted ? nullptr : &watch, .strip_usage_chunks = strip_usage_chunks};
    utils::StreamOptions relay_options = options;
    relay_options.on_status = [&relay](int status) { relay.status = status; };
    // A comment may go before the answer shows whether it is an event stream, and within one.
    relay_options.should_cancel = [&relay, &watch] {
        return watch.look(Clock::now(), false, relay.first_chunk || relay.is_event_stream) ==
               StreamClientWatch::Look::Gone;
    };
    utils::HttpResponse response;
    try {
        response = utils::HttpClient::post_stream(
            url, body, [&relay](const char* data, size_t length) { return relay.on_chunk(data, length); },
            relay_options);
    } catch (const utils::HttpClientException& e) {
        const bool cut = e.curl_code == CURLE_PARTIAL_FILE || e.curl_code == CURLE_RECV_ERROR;
        // Only a stream whose closing line arrived whole may be cut afterwards.
        if (!cut) throw std::runtime_error(std::string("SSE stream failed: ") + e.what());
        if (!relay.saw_done)
            throw std::runtime_error(std::string("backend connection failed during SSE stream before DONE: ") +
                                     e.what());
        response.status_code = 200;
    }
    if (relay.stop == HeldStop::TooLarge) throw utils::HttpResponseTooLargeException(kMaxProviderAnswerBytes);
    if (relay.stop == HeldStop::PastBudget)
        throw utils::HttpResponseTooLargeException::past_budget(provider_answer_budget());
    if ((response.curl_code == CURLE_WRITE_ERROR && relay.stop == HeldStop::None) ||
        response.curl_code == CURLE_ABORTED_BY_CALLBACK)
        return report_client_gone(response, on_complete);
    if (response.status_code != 200) {
        LOG_WARNING("Cloud") << "Provider returned status " << response.status_code
                             << ", body: " << relay.raw_body.substr(0, kLoggedBodyBytes);
        write_text(sink, make_sse_error_event("cloud (" + provider_ + ") request failed", kBackendErrorType,
                                              {{"status_code", response.status_code}}));
        sink.done();
        report(on_complete, error_telemetry("cloud (" + provider_ + ") request failed with status " +
                                            std::to_string(response.status_code)));
        return;
    }
    relay.finish_tail();
    if (!relay.raw_body.empty()) write_text(sink, relay.raw_body);
    if (!relay.saw_done) write_text(sink, "data: [DONE]\n\n");
    sink.done();
    Telemetry data;
    data.input_tokens = relay.usage.prompt;
    data.output_tokens = relay.usage.completion;
    data.cached_tokens = relay.usage.cached;
    data.time_to_first_token = relay.time_to_first_token;
    const double generation = seconds_since(relay.stream_start) - relay.time_to_first_token;
    if (relay.usage.completion > 0 && relay.time_to_first_token > 0 && generation > 0)
        data.tokens_per_second = relay.usage.completion / generation;
    report(on_complete, data);
}

void CloudServer::relay_raw(const std::string& url, const std::string& body, const utils::StreamOptions& options,
                            httplib::DataSink& sink, const CallRecord& call,
                            const TelemetryCallback& on_complete) const {
    // A byte stream has no place for a probe.
    StreamClientWatch client(sink, call.cancel, call.client, {});
    utils::StreamOptions relay_options = options;
    relay_options.should_cancel = [&client] { return client.look(Clock::now()) == StreamClientWatch::Look::Gone; };
    utils::HttpResponse response;
    try {
        response = utils::HttpClient::post_stream(
            url, body, [&client](const char* data, size_t length) { return client.write(data, length); },
            relay_options);
    } catch (const utils::HttpClientException& e) {
        throw std::runtime_error(std::string("Request failed: ") + e.what());
    }
    if (response.curl_code == CURLE_WRITE_ERROR || response.curl_code == CURLE_ABORTED_BY_CALLBACK)
        return report_client_gone(response, on_complete);
    if (response.status_code != 200) {
        LOG_WARNING("Cloud") << "Provider returned status " << response.status_code;
        report(on_complete, error_telemetry("status_code " + std::to_string(response.status_code)));
        sink.done();
        return;
    }
    report(on_complete, Telemetry{});
    sink.done();
}

}  // namespace nimbo
