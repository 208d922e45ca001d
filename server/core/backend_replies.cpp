#include "server/core/backend_replies.h"

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "server/backends/streaming_proxy.h"
#include "server/core/api_route.h"
#include "server/core/route_docs.h"
#include "server/front/connection_stream.h"
#include "server/front/request_context.h"
#include "server/router/router.h"
#include "server/service_errors.h"
#include "server/utils/http/json_long_strings.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

std::string dump_safe(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a streamed answer's producer runs with.
struct StreamState {
    std::string body;
    nlohmann::json decision;
    StreamProducer producer;
    std::shared_ptr<const utils::LongStrings> long_strings;
    // What the stream's call record starts from: the request's connection, what its spans read and
    // its found server.
    ClientProbe* client;
    telemetry::RequestTelemetryContext telemetry;
    FoundServer found;
};

}  // namespace

int http_error_status(const nlohmann::json& value) {
    if (!value.is_number_integer()) return 0;
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v >= 400 && v <= 599 ? static_cast<int>(v) : 0;
    }
    const auto v = value.get<std::int64_t>();
    return v >= 400 && v <= 599 ? static_cast<int>(v) : 0;
}

int backend_error_status(const nlohmann::json& reply, int fallback) {
    if (!reply.is_object()) return fallback;
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object()) return fallback;
    if (const auto it = error->find("status_code"); it != error->end()) {
        if (const int status = http_error_status(*it); status != 0) return status;
    }
    if (const auto details = error->find("details"); details != error->end() && details->is_object()) {
        if (const auto it = details->find("status_code"); it != details->end()) {
            if (const int status = http_error_status(*it); status != 0) return status;
        }
    }
    if (const auto type = error->find("type"); type != error->end() && type->is_string()) {
        const auto& t = type->get_ref<const std::string&>();
        // Our own kinds a backend reply may carry, and the OpenAI one llama-server sends.
        for (const ErrorKind kind :
             {ErrorKind::InvalidRequest, ErrorKind::UnsupportedOperation, ErrorKind::ModelNotLoaded})
            if (t == error_type_token(kind)) return http_status(kind);
        if (t == "invalid_request_error") return http_status(ErrorKind::InvalidRequest);
    }
    return fallback;
}

void write_backend_response(const nlohmann::json& reply, httplib::Response& response, const RouteErrorDoc& doc) {
    const auto error = reply.is_object() ? reply.find("error") : reply.end();
    note_request_failure("Backend returned error: " + dump_safe(error != reply.end() ? *error : reply));
    response.status = backend_error_status(reply, doc.status);
    response.set_content(dump_safe(reply), "application/json");
}

void write_buffered_backend_reply(httplib::Response& response, const std::string& content_type,
                                  const BufferedProducer& producer) {
    std::string buffer;
    httplib::DataSink sink;
    sink.write = [&buffer](const char* data, std::size_t length) {
        buffer.append(data, length);
        return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [] {};
    producer(sink);

    if (buffer.empty()) {
        response.status = kNoOutputError.status;
        const nlohmann::json body = {
            {"error",
             {{"message",
               "Generation failed: the backend produced no output (it likely crashed or ran out of GPU memory). "
               "Check the server logs."},
              {"type", kBackendErrorType}}}};
        response.set_content(body.dump(), "application/json");
        return;
    }
    const nlohmann::json error = parse_sse_data_line(buffer);
    if (!error.is_null()) {
        response.status = backend_error_status(error, kBackendError.status);
        response.set_content(dump_safe(error), "application/json");
        return;
    }
    response.set_content(std::move(buffer), content_type);
}

nlohmann::json parse_sse_data_line(const std::string& text) {
    std::size_t start = 0;
    // The blank after the field's colon is optional; blanks are passed over below.
    if (text.starts_with("data:")) start = 5;
    const std::size_t first = text.find_first_not_of(" \t\r\n", start);
    if (first == std::string::npos || text[first] != '{') return nullptr;
    auto parsed = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(first), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("error")) return nullptr;
    return parsed;
}

void begin_sse_response(const RouteRequest& request, httplib::Response& response, StreamProducer producer,
                        const std::string& content_type) {
    response.set_header("Cache-Control", "no-cache");
    response.set_header("Connection", "keep-alive");
    response.set_header("X-Accel-Buffering", "no");

    nlohmann::json decision;
    if (request.route_dispatch) {
        set_route_header(response, request.route_dispatch->decision);
        decision = route_decision_json(request.route_dispatch->decision);
    }
    std::string body = request.arriving.sent_text() ? *request.arriving.sent_text()
                       : request.body.is_null()     ? request.request->body
                                                    : dump_safe(request.body);

    // The long strings stay in the request's text, which lives until the answer is written.
    // Not const: the stream's record takes the found server over when the stream begins.
    auto state = std::make_shared<StreamState>(StreamState{std::move(body), std::move(decision), std::move(producer),
                                                           request.arriving.long_strings(), request.call.client,
                                                           request.call.telemetry, request.call.found});

    response.set_chunked_content_provider(content_type, [state](std::size_t offset, httplib::DataSink& sink) {
        // The producer writes the whole stream during the first call.
        if (offset != 0) return false;
        const auto& [body_text, decision_json, run, long_strings, client, telemetry, found] = *state;
        ClientProbe* const connection = client;

        // Track whether the producer ended the stream, so that the client
        // always receives a proper end even when the producer forgot it.
        bool finished = false;
        httplib::DataSink tracked;
        tracked.write = [&sink, connection](const char* data, std::size_t length) {
            return write_body_chunk(sink, connection, data, length);
        };
        tracked.is_writable = [&sink] { return sink.is_writable(); };
        tracked.done = [&sink, &finished] {
            if (finished) return;
            finished = true;
            sink.done();
        };
        try {
            // Backend calls of the producer stop once the client is gone. The cancel is made
            // first: built inside the record's initialiser, GCC 12 takes its std::function for
            // one destroyed unset (a false -Wmaybe-uninitialized).
            utils::HttpRequestCancel cancel{.should_cancel = [&sink] { return !sink.is_writable(); }};
            CallRecord call{.cancel = std::move(cancel),
                            .client = connection,
                            .telemetry = telemetry,
                            .long_strings = long_strings.get(),
                            .writes_reach_client = true,
                            .found = std::move(found)};
            stream_with_route_field(tracked, decision_json, body_text, run, call);
        } catch (const std::exception& e) {
            // An exception must not leave the HTTP library's writer thread.
            LOG_ERROR("Server") << "Streamed response failed: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
            return false;
        } catch (...) {
            LOG_ERROR("Server") << "Streamed response failed";
            return false;
        }
        if (!finished) tracked.done();
        return true;
    });
}

bool write_sse_event(httplib::DataSink& sink, const std::string& event, const nlohmann::json& data) {
    const std::string block = "event: " + event + "\ndata: " + dump_safe(data) + "\n\n";
    return sink.write(block.data(), block.size());
}

void record_usage(ServerContext* ctx, const nlohmann::json& reply, const RouteRequest& request,
                  const TelemetryIdentity* served_by) {
    if (!reply.is_object() || (!reply.contains("timings") && !reply.contains("usage"))) return;
    StreamingProxy::TelemetryData usage;
    try {
        usage = telemetry_from_response(reply);
    } catch (const std::exception& e) {
        // The client already has its answer; odd counters must not turn it into a failure.
        LOG_WARNING("Telemetry") << "Unreadable usage in reply for model " << log::excerpt(request.model) << ": "
                                 << log::excerpt(e.what(), log::kMaxQuotedMessage);
        return;
    }
    record_reply_usage(ctx, usage, request, served_by);
}

void record_reply_usage(ServerContext* ctx, const StreamingProxy::TelemetryData& usage, const RouteRequest& request,
                        const TelemetryIdentity* served_by) {
    // Written into one buffer: a record's stream costs more than the rest of the record.
    LOG_INFO_DEFERRED_TEXT("Telemetry", usage_line(request.model, usage, 2));
    if (!ctx || !ctx->router) return;
    // The dispatch's server spares finding it again by name under the router's lock.
    if (served_by) {
        ctx->router->record_model_metrics(*served_by, usage);
    } else {
        ctx->router->record_model_usage(request.model, usage);
    }
}

}  // namespace nimbo
