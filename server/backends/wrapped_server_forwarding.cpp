// Forwarding of WrappedServer: JSON posts, GETs, multipart posts and streamed
// posts to the child, each counted as watchdog activity, and the error bodies
// every failure is mapped to.

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "server/backends/wrapped_server.h"
#include "server/service_errors.h"
#include "server/telemetry/backend_metrics_page.h"
#include "server/utils/http/held_answers.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace {

using nlohmann::json;

// Silence of the child after which the client gets a ": ping" comment.
constexpr int kStreamKeepAliveMs = 1000;

json cancelled_body() { return make_error_json("Request cancelled by client", "invalid_request"); }

// With the kind's status, which every API's error answer reads.
json shutting_down_body() {
    // The status is added under "error", beside the message and type. With it, an answer for
    // shutdown carries its status in the body, just as the ones from backend_http_error_json do.
    json body = error_json_from_exception(ShuttingDownException());
    body["error"]["status_code"] = http_status(ErrorKind::ShuttingDown);
    return body;
}

// The reply body as JSON, or the text itself as a JSON string (also for one
// nested past the bound, which the error answer would copy recursively).
json body_as_json(const std::string& body) {
    // Both string fallbacks go through valid_utf8 because dump throws on a string that is not
    // UTF-8, and this value ends up inside an error answer that is dumped later.
    if (!utils::json_nesting_within(body, utils::kMaxJsonNesting)) return json(utils::valid_utf8(body));
    // With exceptions off, a failed parse gives a discarded value instead of throwing. The second
    // parse runs only when the bytes were not UTF-8, since repairing valid text would change
    // nothing. So {"error":"x"} comes back as an object, while a plain "Bad Gateway" comes back as
    // the JSON string "Bad Gateway".
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() && !utils::is_valid_utf8(body))
        parsed = json::parse(utils::valid_utf8(body), nullptr, false);
    return parsed.is_discarded() ? json(utils::valid_utf8(body)) : parsed;
}

// A reply past a child's bound, answered as a backend's failure to answer.
json reply_too_large_body(const std::string& server, const utils::HttpResponseTooLargeException& error) {
    // The exception is built but not thrown: its constructor writes the warning to the log, and
    // its text gives this answer the same wording as the error thrown from
    // post_multipart_to_child.
    const ChildReplyTooLarge refused(server, error);
    return make_error_json(refused.what(), kBackendErrorType, {{"status_code", ChildReplyTooLarge::kStatus}});
}

}  // namespace

// Logging sits in the constructor, so each refusal is logged where it is created, whether it is
// then thrown or only turned into an error body. Constructing one just to test something would
// leave a warning in the log.
ChildReplyTooLarge::ChildReplyTooLarge(const std::string& server, const utils::HttpResponseTooLargeException& error)
    : std::runtime_error(server + "'s reply was refused: " + error.what()) {
    LOG_WARNING("WrappedServer") << what();
}

// One budget for the whole process: the plain, GET and multipart calls below all pass its address,
// so replies held at the same time for different children draw on the same total. The local static
// is created on first use, which is thread-safe, and outlives the calls that point to it.
utils::HeldAnswerBudget& child_reply_budget() {
    static utils::HeldAnswerBudget budget(kMaxTotalHeldChildReplyBytes);
    return budget;
}

// Throws for text that is nested too deeply or is not JSON; callers here turn that into an error
// body. The nesting check has to come first, before a deep value exists at all. A parse error on
// valid UTF-8 is passed on as it is, and only text with broken bytes gets a second try, which may
// throw as well.
template <typename Json>
Json parse_child_json(const std::string& body) {
    // The routes copy and write the reply recursively.
    if (!utils::json_nesting_within(body, utils::kMaxJsonNesting))
        throw std::runtime_error(std::string("the backend's reply has ") + utils::kJsonNestingRefusal);
    try {
        return Json::parse(body);
    } catch (const nlohmann::json::parse_error&) {
        // Bytes that are no UTF-8 become U+FFFD, as they do in a streamed reply.
        if (utils::is_valid_utf8(body)) throw;
        return Json::parse(utils::valid_utf8(body));
    }
}

// The template's body is in this source file, so other files can link only against the two
// instantiations named here. Another JSON type would need its own line.
template json parse_child_json<json>(const std::string&);
template nlohmann::ordered_json parse_child_json<nlohmann::ordered_json>(const std::string&);

// Adds a check of the top-level type to parse_child_json, so that callers can look up keys in the
// result. For example, [1,2] passes with ObjectOrArray, but with Object it throws "the backend's
// reply is JSON array, not an object"; a bare null or number throws for both shapes.
template <typename Json>
Json parse_child_reply(const std::string& body, ChildReply shape) {
    Json parsed = parse_child_json<Json>(body);
    if (parsed.is_object() || (shape == ChildReply::ObjectOrArray && parsed.is_array())) return parsed;
    throw std::runtime_error(std::string("the backend's reply is JSON ") + parsed.type_name() + ", not an object");
}

template json parse_child_reply<json>(const std::string&, ChildReply);
template nlohmann::ordered_json parse_child_reply<nlohmann::ordered_json>(const std::string&, ChildReply);

namespace {

// Writes one server-sent event. The empty line ends the event, and dump without indentation keeps
// the JSON on a single line, as line breaks inside strings are escaped, so the payload cannot
// split the event.
void write_event(httplib::DataSink& sink, const json& event) {
    const std::string text = "data: " + event.dump() + "\n\n";
    sink.write(text.data(), text.size());
}

}  // namespace

// True for errors that mean the connection to the child was lost, either by their own type or by
// the curl code of a transfer error. Callers reset the backend on a true result, so widening this
// test makes more errors restart a child.
bool is_backend_connection_failure(const std::exception& error) {
    if (dynamic_cast<const BackendConnectionLost*>(&error)) return true;
    const auto* transfer = dynamic_cast<const utils::HttpTransferError*>(&error);
    return transfer && utils::is_lost_connection_code(transfer->curl_code);
}

// Looks for the most specific text first. {"error":"busy"} gives busy, {"error":{"message":"bad"}}
// gives bad, and {"error":{"code":5}} gives the dumped {"code":5}. A body without "error" is
// returned as its own text or dumped. The result can be empty, for instance for an empty string
// body, which backend_http_error_json replaces.
std::string extract_error_message(const json& body) {
    if (body.is_object() && body.contains("error")) {
        const json& error = body["error"];
        if (error.is_string()) return error.get<std::string>();
        if (error.is_object() && error.contains("message") && error["message"].is_string())
            return error["message"].get<std::string>();
        return error.dump();
    }
    if (body.is_string()) return body.get<std::string>();
    return body.dump();
}

// Maps a child's non-200 reply to the common error shape and keeps the full reply under
// details.response. The status reported is the one child_error_status derives from the child's
// status and message, and the type follows from that: a 400 gives "invalid_request_error", a 503
// gives kBackendErrorType. Later steps may override the type, so their order matters.
json WrappedServer::backend_http_error_json(const std::string& name, int child_status, const json& body) {
    std::string message = extract_error_message(body);
    if (message.empty()) message = name + " request failed";
    const int status = child_error_status(child_status, message);
    json error = {{"message", message},
                  {"type", status >= 400 && status <= 499 ? "invalid_request_error" : kBackendErrorType},
                  {"status_code", status},
                  {"details", {{"backend", name}, {"response", body}}}};
    // The child's own type and code, unless they name the status it was wrong about.
    if (body.is_object() && body.contains("error") && body["error"].is_object() && status == child_status) {
        const json& own = body["error"];
        if (own.contains("type") && own["type"].is_string()) error["type"] = own["type"];
        if (own.contains("code")) error["code"] = own["code"];
    }
    // Runs last so that it wins over the type and code copied from the child: clients can then
    // recognise an overlong prompt by one code, however the child worded or capitalised its
    // message. The status stays as computed above.
    const std::string message_lower = utils::to_lower(message);
    if (message_lower.find("exceeds the available context size") != std::string::npos ||
        message_lower.find("context length exceeded") != std::string::npos) {
        error["type"] = "invalid_request_error";
        error["code"] = "context_length_exceeded";
    }
    return {{"error", error}};
}

// Describes a reset that has already been recorded, so callers request the reset first; otherwise
// there may be no reason to report yet. Reason and child errors are left out of the details when
// empty, instead of being sent as empty strings.
json WrappedServer::backend_unavailable_error_json() const {
    json details = {{"backend", server_name_}, {"code", "backend_watchdog_reset"}, {"retryable", true}};
    const std::string reason = watchdog_reset_reason();
    if (!reason.empty()) details["reason"] = reason;
    const std::string errors = watchdog_reset_child_errors();
    if (!errors.empty()) details["backend_errors"] = errors;
    return make_error_json(server_name_ +
                               " was unresponsive and has been reset by the backend watchdog. The model will be "
                               "reloaded automatically on retry." +
                               (errors.empty() ? "" : " Its last errors: " + errors),
                           kBackendErrorType, details);
}

// Decides whether a call may go to the child. No child and no reset on record means NotLoaded. A
// child that exited but is still held is reported to the watchdog here, with the caller's reason,
// and then counts as Unavailable, like one already reset. A reset that is already recorded is not
// requested a second time.
WrappedServer::EntryCheck WrappedServer::entry_check(const char* exited_reason) {
    if (is_alive()) return EntryCheck::Alive;
    if (!is_watchdog_reset() && !exited_child_held()) return EntryCheck::NotLoaded;
    if (!is_watchdog_reset()) request_backend_reset_from_watchdog(exited_reason);
    return EntryCheck::Unavailable;
}

// Tells whether a failed call should be blamed on the child, and requests the reset if none is
// recorded yet. Cancellation is ruled out first, because a client that leaves also breaks the
// transfer and must not cost other clients the backend. False means the error belongs to this call
// alone and the child is kept.
bool WrappedServer::reset_if_child_gone(const std::exception& error) {
    if (dynamic_cast<const utils::HttpClientCancellationException*>(&error)) return false;
    if (is_watchdog_reset()) return true;
    // Read once, so the decision and the reason given to the watchdog rest on the same
    // observation. An exited child takes precedence over the connection error it probably caused.
    const bool exited = exited_child_held();
    if (!exited && !is_backend_connection_failure(error)) return false;
    request_backend_reset_from_watchdog(exited
                                            ? "backend process exited during request"
                                            : std::string("backend connection failed during request: ") + error.what());
    return true;
}

void WrappedServer::end_requests() { requests_ended_.fire(); }

// A call that brings its own cancel flag keeps its cancel unchanged; one without a flag gets the
// shutdown signal laid over it, so that end_requests can stop it while it waits for the child.
utils::HttpRequestCancel WrappedServer::call_cancel(const CallRecord& call) {
    if (call.cancel.cancelled) return call.cancel;
    return utils::overlay_cancel(call.cancel, requests_ended_.cancel());
}

// Shutdown and a leaving client can both surface as the same cancellation, so requests_ended
// decides which answer is given, with shutdown taking precedence.
json WrappedServer::cancelled_call_body() const { return requests_ended() ? shutting_down_body() : cancelled_body(); }

json WrappedServer::aborted_call_body(const char* kind, const std::exception& error) const {
    if (requests_ended())
        LOG_INFO("WrappedServer") << kind << " request ended: the server is shutting down";
    else
        LOG_INFO("WrappedServer") << kind << " request aborted due to client disconnect: "
                                  << log::excerpt(error.what(), log::kMaxQuotedMessage);
    return cancelled_call_body();
}

// Hands back the child's reply whatever its HTTP status, so the caller must check it. An empty
// result means the child is gone and its reset has been recorded; other failures are thrown. If
// serial is given, calls sharing that mutex run one after another.
std::optional<utils::HttpResponse> WrappedServer::post_multipart_to_child(
    const std::string& url, const std::vector<utils::MultipartField>& fields, const CallRecord& call,
    std::mutex* serial) {
    try {
        BackendActivityScope activity(*this, BackendActivityScope::kNonStreaming);
        // Owns nothing unless serial is given. Declared after the activity scope, it is released
        // before that scope ends, so the time spent waiting for the mutex and the transfer itself
        // both lie within the activity.
        std::unique_lock<std::mutex> one_at_a_time;
        if (serial) one_at_a_time = std::unique_lock<std::mutex>(*serial);
        return utils::HttpClient::post_multipart(url, fields,
                                                 {.headers = child_auth_headers(),
                                                  .policy = utils::PlainHttpOnly,
                                                  .cancel = call.cancel,
                                                  .max_body_bytes = kMaxChildReplyBytes,
                                                  .budget = &child_reply_budget()});
    } catch (const utils::HttpResponseTooLargeException& error) {
        // Caught ahead of the general handler, so an oversized reply is refused without being
        // considered as a sign that the child is gone.
        throw ChildReplyTooLarge(server_name_, error);
    } catch (const std::exception& error) {
        if (reset_if_child_gone(error)) return std::nullopt;
        throw;
    }
}

// Turns a failure during or after a call into an answer, and may reset the backend on the way. A
// reply that is not JSON, from a child still running and not reset, becomes a NetworkException
// body with the parser's message; a lost connection becomes the retryable unavailable body.
template <typename Json>
Json WrappedServer::backend_failure_body(const std::exception& error) {
    // The child may fail under a call that end_requests stopped: that call still answers as ended.
    if (requests_ended()) return shutting_down_body();
    if (!reset_if_child_gone(error)) return error_json_from_exception(NetworkException(error.what()));
    return backend_unavailable_error_json();
}

// An empty result means the call may go ahead. That holds only for the moment of the check: the
// child can still exit before or during the transfer, which is why callers also map exceptions
// through backend_failure_body.
std::optional<json> WrappedServer::refusal_before_forwarding() {
    switch (entry_check("backend process exited before request")) {
    case EntryCheck::NotLoaded:
        return error_json_from_exception(ModelNotLoadedException(server_name_));
    case EntryCheck::Unavailable:
        return backend_unavailable_error_json();
    case EntryCheck::Alive:
        break;
    }
    return std::nullopt;
}

// Note the sense of the result: empty means success, with the raw text in reply, while a value is
// the finished error answer and leaves reply untouched. Only status 200 counts as success, so even
// a 204 is answered as an error. The text is not parsed here.
std::optional<json> WrappedServer::post_for_reply(std::string_view path, const std::string& body, int timeout_seconds,
                                                  std::string& reply, const CallRecord& call) {
    if (auto refusal = refusal_before_forwarding()) return refusal;
    BackendActivityScope activity(*this, BackendActivityScope::kNonStreaming);
    const utils::HttpRequestCancel cancel = call_cancel(call);
    // Checked before anything is sent, so a request cancelled while it waited does not occupy the
    // child.
    if (cancel.should_abort()) {
        LOG_INFO("WrappedServer")
            << "Client request already cancelled before forwarding non-streaming request; aborting.";
        return cancelled_call_body();
    }
    // Kept in a local outside the call because the options hold only a pointer to the headers in
    // post.link, which must stay valid until the transfer ends.
    const ChildPost post = child_post(path);
    try {
        utils::HttpResponse answer = utils::HttpClient::post(post.url(), body,
                                                             {.shared_headers = &post.link->json_post_headers,
                                                              .timeout_s = timeout_seconds,
                                                              .policy = utils::PlainHttpOnly,
                                                              .cancel = cancel,
                                                              .max_body_bytes = kMaxChildReplyBytes,
                                                              .budget = &child_reply_budget(),
                                                              .reply_headers = false,
                                                              .long_strings = call.long_strings});
        // A complete reply with any status shows that the child is working and counts as progress.
        // Output is noted further down, only for a 200, so a child that does nothing but refuse
        // requests is not recorded as producing any.
        note_progress();
        if (answer.status_code != 200)
            return backend_http_error_json(server_name_, answer.status_code, body_as_json(answer.body));
        note_output(std::chrono::steady_clock::now());
        reply = std::move(answer.body);
        return std::nullopt;
    } catch (const utils::HttpClientCancellationException& error) {
        // The specific handlers come first: the general one would treat a cancellation or an
        // oversized reply as a backend failure and report it as such.
        return aborted_call_body("Non-streaming", error);
    } catch (const utils::HttpResponseTooLargeException& error) {
        return reply_too_large_body(server_name_, error);
    } catch (const std::exception& error) {
        return backend_failure_body<json>(error);
    }
}

// A reply with status 200 can still be unusable. Such a parse or shape error becomes an error body
// here, and if the child has exited in the meantime, it is reset as well.
template <typename Json>
Json WrappedServer::parsed_reply(const std::string& reply, ChildReply shape) {
    try {
        return parse_child_reply<Json>(reply, shape);
    } catch (const std::exception& error) {
        return backend_failure_body<Json>(error);
    }
}

json WrappedServer::parse_reply(const std::string& reply) { return parsed_reply<json>(reply, ChildReply::Object); }

// Failures come back as a normal return value with an "error" key, not as an exception, so callers
// have to inspect the result. The failure is built as plain json and converted to the requested
// type.
template <typename Json>
Json WrappedServer::forward_post(const std::string& path, const std::string& body, int timeout_seconds,
                                 const CallRecord& call, ChildReply shape) {
    std::string reply;
    if (auto failure = post_for_reply(path, body, timeout_seconds, reply, call)) return *failure;
    return parsed_reply<Json>(reply, shape);
}

json WrappedServer::forward_body(const std::string& path, const std::string& body, const CallRecord& call,
                                 int timeout_seconds, ChildReply shape) {
    return forward_post<json>(path, body, timeout_seconds, call, shape);
}

// Keeps the object keys in the child's order: {"b":1,"a":2} stays that way, where the plain json
// type would sort it to a, b.
nlohmann::ordered_json WrappedServer::forward_body_ordered(const std::string& path, const std::string& body,
                                                           const CallRecord& call, int timeout_seconds) {
    return forward_post<nlohmann::ordered_json>(path, body, timeout_seconds, call, ChildReply::Object);
}

// Strings in the request must be valid UTF-8. dump throws on others, and it runs before
// forward_body, so that exception reaches the caller and is not mapped to an error body.
json WrappedServer::forward_request(const std::string& path, const json& request, const CallRecord& call,
                                    int timeout_seconds, ChildReply shape) {
    return forward_body(path, request.dump(), call, timeout_seconds, shape);
}

nlohmann::ordered_json WrappedServer::forward_request(const std::string& path, const nlohmann::ordered_json& request,
                                                      const CallRecord& call, int timeout_seconds) {
    return forward_body_ordered(path, request.dump(), call, timeout_seconds);
}

std::optional<utils::ForwardedBody::Target> WrappedServer::unchanged_body_target(const std::string&) const {
    return std::nullopt;
}

// Accepts any JSON value from the child, since it uses parse_child_json without a shape check. It
// takes no CallRecord and so has no cancel, which leaves timeout_seconds as the limit the caller
// sets. The reply counts as progress but not as output.
json WrappedServer::forward_get_request(const std::string& path, int timeout_seconds) {
    if (auto refusal = refusal_before_forwarding()) return *refusal;
    BackendActivityScope activity(*this, BackendActivityScope::kNonStreaming);
    try {
        const utils::HttpResponse reply =
            utils::HttpClient::get(child_url(path), {.headers = child_auth_headers(),
                                                     .timeout_s = timeout_seconds,
                                                     .policy = utils::PlainHttpOnly,
                                                     .max_body_bytes = kMaxChildReplyBytes,
                                                     .budget = &child_reply_budget(),
                                                     .follow_redirects = false});
        note_progress();
        if (reply.status_code == 200) return parse_child_json<json>(reply.body);
        return backend_http_error_json(server_name_, reply.status_code, body_as_json(reply.body));
    } catch (const utils::HttpResponseTooLargeException& error) {
        return reply_too_large_body(server_name_, error);
    } catch (const std::exception& error) {
        return backend_failure_body<json>(error);
    }
}

// Returns a reader that can run later on another thread. It captures copies of the host, port and
// headers and not the object itself, so it needs neither the lock nor a living WrappedServer.
// Without a child address the returned function is empty, and the caller must test for that before
// calling it.
std::function<std::string()> WrappedServer::metrics_page_reader() const {
    std::string host;
    int port = 0;
    {
        // Host and port are read under one lock so that they belong to the same child. The lock is
        // released before the headers are fetched.
        std::lock_guard<std::mutex> lock(process_mutex_);
        host = child_host_;
        port = child_port_;
    }
    if (host.empty() || port <= 0) return {};
    httplib::Headers headers;
    for (const auto& [name, value] : child_auth_headers()) headers.emplace(name, value);
    return [host = std::move(host), port, headers = std::move(headers)]() -> std::string {
        try {
            httplib::Client client(host, port);
            client.set_connection_timeout(1, 0);
            client.set_read_timeout(1, 0);
            // The one-second read timeout applies to each wait for data, not to the whole page. A
            // child sending a few bytes every half second would never hit it, so the receiver
            // below also compares the clock with this deadline on every piece.
            const auto until = std::chrono::steady_clock::now() + telemetry::kBackendPagesDeadline;
            std::string page;
            // Nobody reads a page after its deadline, and a read that never ends would keep its thread.
            const httplib::Result reply = client.Get(
                "/metrics", headers, [](const httplib::Response&) { return true; },
                [&](const char* data, size_t length) {
                    // Returning false aborts the transfer, which leaves reply without a response,
                    // and the reader then returns an empty page. A page cut off by size or time is
                    // thus dropped whole and not passed on half read. A page of exactly
                    // kBackendPageMaxBytes is still accepted.
                    if (page.size() + length > telemetry::kBackendPageMaxBytes ||
                        std::chrono::steady_clock::now() > until)
                        return false;
                    page.append(data, length);
                    return true;
                });
            return reply && reply->status == 200 ? page : std::string();
        } catch (const std::exception&) {
            return {};
        }
    };
}

// Follows the same order as post_for_reply, but parses the reply inside the try, so a malformed
// one is mapped by the same handlers.
json WrappedServer::forward_multipart_request(const std::string& path, const std::vector<utils::MultipartField>& fields,
                                              const CallRecord& call, int timeout_seconds) {
    if (auto refusal = refusal_before_forwarding()) return *refusal;
    BackendActivityScope activity(*this, BackendActivityScope::kNonStreaming);
    const utils::HttpRequestCancel cancel = call_cancel(call);
    if (cancel.should_abort()) {
        LOG_INFO("WrappedServer") << "Client request already cancelled before forwarding multipart request; aborting.";
        return cancelled_call_body();
    }
    try {
        const utils::HttpResponse reply = utils::HttpClient::post_multipart(child_url(path), fields,
                                                                            {.headers = child_auth_headers(),
                                                                             .timeout_s = timeout_seconds,
                                                                             .policy = utils::PlainHttpOnly,
                                                                             .cancel = cancel,
                                                                             .max_body_bytes = kMaxChildReplyBytes,
                                                                             .budget = &child_reply_budget()});
        note_progress();
        if (reply.status_code == 200) {
            note_output(std::chrono::steady_clock::now());
            return parse_child_reply<json>(reply.body);
        }
        // The excerpt keeps the log line short, as the reply may be as large as
        // kMaxChildReplyBytes. The answer below carries the whole reply and the child's status
        // unchanged, without the mapping of backend_http_error_json.
        LOG_AT(log::severity_for_status(reply.status_code), "WrappedServer")
            << "Backend returned HTTP " << reply.status_code
            << " for multipart request: " << log::excerpt(reply.body, log::kMaxQuotedMessage);
        return make_error_json(server_name_ + " request failed", kBackendErrorType,
                               {{"response", body_as_json(reply.body)}, {"status_code", reply.status_code}});
    } catch (const utils::HttpClientCancellationException& error) {
        return aborted_call_body("Multipart", error);
    } catch (const utils::HttpResponseTooLargeException& error) {
        return reply_too_large_body(server_name_, error);
    } catch (const std::exception& error) {
        return backend_failure_body<json>(error);
    }
}

// Blocks until the stream is over. Failures normally reach the client as one event in the sink;
// the exception is BackendStreamRetryableReset, thrown while no child byte has arrived, which
// leaves the sink open for another attempt.
void WrappedServer::forward_streaming_request(const std::string& path, const std::string& body, httplib::DataSink& sink,
                                              bool event_stream, int timeout_seconds, const CallRecord& call,
                                              const TelemetryCallback& on_telemetry) {
    // The same three cases as in entry_check, answered differently: a model that is not loaded
    // gets an error event and a closed sink, while a dead or reset child raises the retry signal,
    // since nothing has been written yet.
    if (!is_alive()) {
        if (!is_watchdog_reset() && !exited_child_held()) {
            write_event(sink, error_json_from_exception(ModelNotLoadedException(server_name_)));
            sink.done();
            return;
        }
        if (!is_watchdog_reset())
            request_backend_reset_from_watchdog("backend process exited before streaming request");
        throw BackendStreamRetryableReset(watchdog_reset_reason());
    }
    BackendActivityScope activity(*this, BackendActivityScope::kStreaming);
    const std::string url = child_url(path);
    // Declared outside the try because the handler needs it to decide on a retry. The callback
    // holds it by reference, so it must outlive the proxy call.
    bool chunk_seen = false;
    const StreamingProxy::ChunkCallback on_chunk = [this, &chunk_seen,
                                                    event_stream](std::chrono::steady_clock::time_point at) {
        if (!chunk_seen) {
            set_streaming_active(true);
            chunk_seen = true;
        }
        note_progress(at);
        // A byte stream holds no comments: all of it is output.
        if (!event_stream) note_output(at);
    };
    // For an event stream, output is counted per event, while on_chunk notes each arriving chunk
    // as progress. Bytes that form no event thus show a living child without counting as output.
    const StreamingProxy::ChunkCallback on_event = [this](std::chrono::steady_clock::time_point at) {
        note_output(at);
    };
    const utils::HttpRequestCancel cancel = call_cancel(call);
    // The shutdown flag is passed separately from cancel, which for a call with its own flag does
    // not include it.
    const std::atomic<bool>* const ended = requests_ended_.cancel().cancelled;
    try {
        if (event_stream) {
            // Streams of the Responses API end with a typed event, not with "[DONE]", hence
            // done_marker is false for that one path.
            StreamingProxy::forward_sse_stream(url, body, sink,
                                               {.on_telemetry = on_telemetry,
                                                .stall_timeout_seconds = timeout_seconds,
                                                .on_chunk = on_chunk,
                                                .on_event = on_event,
                                                .keepalive_interval_ms = kStreamKeepAliveMs,
                                                .cancel = cancel,
                                                .client = call.client,
                                                .writes_reach_client = call.writes_reach_client,
                                                .headers = child_auth_headers(),
                                                .done_marker = path != "/v1/responses",
                                                .long_strings = call.long_strings,
                                                .tee = call.tee,
                                                .ended = ended,
                                                .converted = call.converted});
        } else {
            // Gets no keepalive interval: a ping comment inserted into raw bytes, such as audio,
            // would become part of the data.
            StreamingProxy::forward_byte_stream(url, body, sink,
                                                {.stall_timeout_seconds = timeout_seconds,
                                                 .on_chunk = on_chunk,
                                                 .cancel = cancel,
                                                 .writes_reach_client = call.writes_reach_client,
                                                 .headers = child_auth_headers(),
                                                 .long_strings = call.long_strings,
                                                 .ended = ended});
        }
    } catch (const std::exception& error) {
        stream_failure(error, chunk_seen, sink, on_telemetry);
    }
}

// A failure the proxy raised: before the first child byte a dead or reset
// backend is retried by the router; after it, or for any other failure, the
// client gets one error event and no "[DONE]", so a cut stream never reads as
// a finished one. A stream that end_requests stopped is neither retried nor
// taken for the child's failure.
void WrappedServer::stream_failure(const std::exception& error, bool chunk_seen, httplib::DataSink& sink,
                                   const TelemetryCallback& on_telemetry) {
    // Read once, so that the log line, the classification and the answer agree even if shutdown
    // begins while this runs.
    const bool ended = requests_ended();
    const std::string message = error.what();
    if (ended)
        LOG_INFO("WrappedServer") << "Streaming request ended at shutdown: "
                                  << log::excerpt(message, log::kMaxQuotedMessage);
    else
        LOG_ERROR("WrappedServer") << "Streaming request failed: " << log::excerpt(message, log::kMaxQuotedMessage);
    const bool exited = exited_child_held();
    const bool compute_error = dynamic_cast<const BackendComputeError*>(&error) != nullptr;
    // A stalled stream may only be waiting behind others the child serves: it
    // alone ends. A child that gave no request anything meanwhile has stopped
    // working, though its health path may still answer (its RPC worker cut
    // off), and is reset, but only by a watchdog that watches streams: with it
    // off, a slow child is left to answer later requests. Neither is retried:
    // the reloaded child might stall on the same request again.
    const auto* stall = dynamic_cast<const BackendStreamStalled*>(&error);
    // All three conditions are needed. If another request received something after this stream's
    // last event, silent_since is false, the child is kept and the client gets a "streaming_error"
    // event.
    const bool hung = stall && watchdog_watches_streams_ && silent_since(stall->last_event());
    const bool backend_failure =
        !ended && (hung || is_watchdog_reset() || exited || is_backend_connection_failure(error) || compute_error);
    const bool retryable = backend_failure && !chunk_seen && !stall;
    // Only a final failure is reported as telemetry. A retryable one is left to the next attempt,
    // so that one request is not recorded as failed and then again with its real outcome.
    if (!retryable && on_telemetry) {
        StreamingProxy::TelemetryData data;
        data.error = message;
        on_telemetry(data);
    }
    try {
        json event;
        if (ended) {
            event = shutting_down_body();
        } else if (backend_failure) {
            // The reason names the most telling cause first: an exited child also drops its
            // connection, and "exited" says more. The reset comes before the throw and before the
            // error body, because both read the recorded reason.
            if (!is_watchdog_reset())
                request_backend_reset_from_watchdog(
                    hung            ? message
                    : exited        ? "backend process exited during streaming request"
                    : compute_error ? "gpu hang or compute error during streaming request"
                                    : "backend connection failed during streaming request: " + message);
            if (retryable) throw BackendStreamRetryableReset(watchdog_reset_reason());
            event = backend_unavailable_error_json();
        } else {
            event = make_error_json(message, "streaming_error");
        }
        write_event(sink, event);
        sink.done();
    } catch (const BackendStreamRetryableReset&) {
        // Placed before the general handler so that the retry signal leaves this function, while
        // errors from building or writing the last event are dropped: there is no one left to
        // report them to.
        throw;
    } catch (const std::exception&) {
        // the client may be gone
    }
}

}  // namespace nimbo
