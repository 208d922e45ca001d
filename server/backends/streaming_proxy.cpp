#include "server/backends/streaming_proxy.h"

#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/backends/reply_facts.h"
#include "server/fast_paths.h"
#include "server/service_errors.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/http/sse_lines.h"
#include "server/utils/json/json_walk.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

}  // namespace

json sse_error_event_schema() {
    auto property = [](json type, const char* description) {
        return json{{"type", std::move(type)}, {"description", description}};
    };
    json error = property(json::array({"object", "string"}),
                          "The backend's error, as an object or, when the backend sent one, a string.");
    error["properties"] = {
        {"message", property("string", "What failed.")},
        {"type", property("string", "The error's type, such as `backend_error`.")},
        {"status_code", property("integer",
                                 "The status the backend answered with, or `502` when it closed the stream without a "
                                 "response.")},
    };
    return {{"type", "object"},
            {"title", "Error event"},
            {"description",
             "Sent in place of the rest of the stream when the backend fails after the stream has started. No "
             "`[DONE]` follows it."},
            {"x-no-example", "Only a backend that fails mid-stream sends it."},
            {"required", json::array({"error"})},
            {"properties", {{"error", error}}}};
}

bool looks_like_compute_error(const std::string& text) {
    const std::string lower = utils::to_lower(text);
    return lower.find("compute error") != std::string::npos || lower.find("gpu hang") != std::string::npos;
}

int child_error_status(int status, std::string_view text) {
    if (status < 500) return status;
    // llama-server's words, which it answers with a 500; what it fails to parse is the request's.
    for (const std::string_view refusal : {"image input is not supported", "audio input is not supported",
                                           "Failed to parse messages: ", "Failed to parse tools: "})
        if (text.find(refusal) != std::string_view::npos) return 400;
    return status;
}

namespace {

// The bytes at `name` start one of the three names and its closing quote.
bool telemetry_name_at(const char* name, const char* end) {
    const std::string_view rest(name, static_cast<std::size_t>(end - name));
    return rest.starts_with("usage\"") || rest.starts_with("timings\"") || rest.starts_with("error\"");
}

// Whether a \u escape of a byte from 0x60 to 0x7F comes in the text: a name
// of lowercase letters written with such escapes reads as the name, though
// its bytes are others.
bool has_lowercase_escape(std::string_view value) {
    for (std::size_t at = value.find("\\u00"); at != std::string_view::npos; at = value.find("\\u00", at + 1))
        if (at + 4 < value.size() && (value[at + 4] == '6' || value[at + 4] == '7')) return true;
    return false;
}

// Most quotes open another name or value: the byte after each tells, sixteen
// quotes' worth at a time where the machine has SSE2.
bool quote_before_telemetry_name(std::string_view value) {
    const char* p = value.data();
    const char* const end = p + value.size();
#if NIMBO_SSE2
    if (value.size() > 16) {
        // One test for the three first letters: 'd', 'e', 't' and 'u', and no
        // other byte, set these bits to make a 'u'.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i fold = _mm_set1_epi8(0x11);
        const __m128i u = _mm_set1_epi8('u');
        // Each step looks at the byte after its last one too; the last step
        // ends at the end, over bytes an earlier one may have seen.
        for (const char* last = end - 17;; p = std::min(p + 16, last)) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            const __m128i hit =
                _mm_and_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(_mm_or_si128(after, fold), u));
            for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1)
                if (telemetry_name_at(p + std::countr_zero(mask) + 1, end)) return true;
            if (p == last) return false;
        }
    }
#endif
    for (; end - p > 1; ++p)
        if (*p == '"' && (p[1] == 'u' || p[1] == 't' || p[1] == 'e') && telemetry_name_at(p + 1, end)) return true;
    return false;
}

}  // namespace

// The look for the names' bytes holds only where no name is written with
// escapes: an event that may hold one is read whole.
bool may_carry_telemetry(std::string_view value) {
    return quote_before_telemetry_name(value) || has_lowercase_escape(value);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTag[] = "StreamingProxy";
constexpr size_t kErrorBodyCap = 65536;
constexpr char kDoneEvent[] = "data: [DONE]\n\n";
// As the loopback client's slice, after which a silent child has the caller asked again.
constexpr auto kClientAskInterval = std::chrono::milliseconds(50);
constexpr char kEmptyStream[] = "Backend closed the stream without producing a response";
constexpr char kStreamCompleted[] = "Streaming completed - 200 OK";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool is_stopped_by_us(int code) { return code == CURLE_WRITE_ERROR || code == CURLE_ABORTED_BY_CALLBACK; }

bool ended_by_caller(const std::atomic<bool>* ended) { return ended && ended->load(); }

// Whether the transfer should stop, asked once per wake-up: a write to the
// client that went through since the last look already told that it is
// there, so then only the cancel flag is read; otherwise the cancel input
// (the client's connection) is asked. A write to a sink gathered in process
// tells nothing of the client.
class ClientCheck {
public:
    ClientCheck(const utils::HttpRequestCancel& cancel, bool writes_reach_client)
        : cancel_(cancel), writes_reach_client_(writes_reach_client) {}

    bool write(httplib::DataSink& sink, const char* data, size_t length) {
        const bool written = sink.write(data, length);
        told_ = written && writes_reach_client_;
        return written;
    }
    // Whether a write told since the last call; the next call asks again.
    bool told() { return std::exchange(told_, false); }
    // Whether the call's cancel flag is set.
    bool flagged() const { return cancel_.cancelled && cancel_.cancelled->load(); }
    // With `present` (the client is known to be there) only the cancel flag is read.
    bool should_stop(bool present) const { return present ? flagged() : cancel_.should_abort(); }

private:
    const utils::HttpRequestCancel& cancel_;
    const bool writes_reach_client_;
    bool told_ = false;
};

void append_capped(std::string& body, const char* data, size_t length) {
    if (body.size() < kErrorBodyCap) body.append(data, std::min(length, kErrorBodyCap - body.size()));
}

// How the transfer ended: libcurl's code and text, and the reply's status (0 when none arrived).
struct TransferEnd {
    int code = CURLE_OK;
    std::string message;
    int status = 0;
};

// post_stream reports a stop of ours in its result and throws for the rest;
// both become one record here.
TransferEnd run_transfer(const std::string& url, const std::string& body,
                         const std::function<bool(const char*, size_t)>& on_chunk, const utils::StreamOptions& options,
                         const int& captured_status, const bool& status_seen) {
    try {
        const auto response = utils::HttpClient::post_stream(url, body, on_chunk, options);
        return {response.curl_code, response.error, response.status_code};
    } catch (const utils::HttpClientException& e) {
        std::string message = e.what();
        if (message.rfind("CURL error: ", 0) == 0) message.erase(0, 12);
        return {e.curl_code, message, status_seen ? captured_status : 0};
    } catch (const std::exception& e) {
        return {CURLE_FAILED_INIT, e.what(), status_seen ? captured_status : 0};
    }
}

// The event (or bare JSON) that answers a non-200 reply: the child's own
// error object when it sent one, else one made from its body. When `status`
// is not the child's own, its type and code, which named that, go.
json error_json_from_body(const std::string& body, int child_status, int status) {
    // Bytes that are no UTF-8 (or a character the cap cut) as U+FFFD, as in a reply that succeeds.
    const std::string error_body = utils::valid_utf8(body);
    json parsed = json::parse(error_body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error")) {
        json& error = parsed["error"];
        if (error.is_object() && status != child_status) {
            error.erase("code");
            error["type"] = "invalid_request_error";
            error["status_code"] = status;
        }
        if (error.is_object() && !error.contains("status_code")) error["status_code"] = status;
        return parsed;
    }
    const std::string message = error_body.empty() ? "backend returned HTTP " + std::to_string(status) : error_body;
    return {{"error", {{"message", message}, {"type", kBackendErrorType}, {"status_code", status}}}};
}

json backend_error_event(const std::string& message, int status) {
    return {{"error", {{"message", message}, {"status_code", status}, {"type", kBackendErrorType}}}};
}

void write_text(httplib::DataSink& sink, const std::string& text) { sink.write(text.data(), text.size()); }

void write_event(httplib::DataSink& sink, const json& event) { write_text(sink, "data: " + event.dump() + "\n\n"); }

// One forward_sse_stream call: the state its callbacks share, and its steps.
class SseRelay {
public:
    SseRelay(httplib::DataSink& sink, const StreamingProxy::SseOptions& options)
        : sink_(sink),
          options_(options),
          client_(options.cancel, options.writes_reach_client),
          watch_(options.converted ? options.converted->client : sink, options.cancel, options.client,
                 options.converted ? options.converted->probe : kEventStreamProbe),
          tee_(usable_tee(sink, options.tee)),
          out_(tee_ ? tee_->next() : sink) {}

    void run(const std::string& url, const std::string& body);

private:
    enum class Outcome { Finish, StatusCheck, FailedStatusCheck, Success };

    // Bytes that are no UTF-8 go on as U+FFFD: every API's client and
    // translation reads the stream's text as UTF-8.
    bool on_chunk(const char* data, size_t length);
    // A repaired piece to the client and the line reader.
    bool pass_on(std::string_view text);
    bool should_abort();
    void on_line(std::string_view line);
    void read_data_value(std::string_view value);
    Outcome classify(const TransferEnd& end);
    void status_check(const TransferEnd& end, bool failed);
    void error_path(int status);
    void successful_end();
    void finish();

    // The tee when it is the sink and its next sink takes what it would pass on, or null.
    static const SinkTee* usable_tee(const httplib::DataSink& sink, const SinkTee* tee) {
        return tee && tee->is(sink) && tee->next().write ? tee : nullptr;
    }

    httplib::DataSink& sink_;
    const StreamingProxy::SseOptions& options_;
    ClientCheck client_;
    // Probes where the client reads: sink_, or the converted stream's client.
    StreamClientWatch watch_;
    const SinkTee* tee_;      // sink_'s, when it is a tee
    httplib::DataSink& out_;  // where the child's bytes go: the tee's next sink, else sink_
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_activity_ = start_;
    bool arrival_unused_ = false;  // last_activity_ is a chunk's arrival no look at the time used yet
    // The child's keep-alive comments move last_activity_ but not this clock.
    Clock::time_point last_event_ = start_;
    const std::chrono::seconds stall_limit_{utils::resolve_timeout_seconds(options_.stall_timeout_seconds)};
    bool stalled_ = false;
    int captured_status_ = 200;
    bool status_seen_ = false;
    bool done_seen_ = false;
    bool first_data_seen_ = false;
    double measured_ttft_ = 0.0;
    bool event_has_data_ = false;
    bool response_produced_ = false;
    bool backend_error_seen_ = false;
    bool between_events_ = true;
    bool head_sent_ = false;
    std::string failure_;  // the transport failure that marked the call failed
    std::string error_body_;
    utils::SseLines lines_;
    utils::Utf8Pieces utf8_;
    std::string repaired_;  // a chunk's repaired text, when it needed one
    StreamingProxy::TelemetryData telemetry_;
};

void SseRelay::run(const std::string& url, const std::string& body) {
    // Read without building the body's document: this runs before the child has the request.
    if (auto model = utils::top_level_string(body, "model")) telemetry_.model = std::move(*model);
    const TransferEnd end = run_transfer(
        url, body, [this](const char* data, size_t length) { return on_chunk(data, length); },
        {.headers = options_.headers,
         .idle_timeout_s = options_.stall_timeout_seconds,
         .on_status =
             [this](int status) {
                 captured_status_ = status;
                 status_seen_ = true;
             },
         .policy = utils::PlainHttpOnly,
         .should_cancel = [this] { return should_abort(); },
         .long_strings = options_.long_strings},
        captured_status_, status_seen_);
    // A character the stream's end cut is U+FFFD, as a broken one is.
    if (const std::string rest = utf8_.finish(); !rest.empty() && captured_status_ == 200) pass_on(rest);
    // A child cut off inside an event: the line it cut stays unsent, and the
    // client's copy of the event is ended, so that what follows (an error
    // event, the end marker) reads as an event of its own. A stream that
    // ended cleanly without its last line's end gives that line whole. A final
    // CR ended its line, which goes on, and the event when it stands alone.
    std::string event_end;
    if (captured_status_ == 200) {
        const std::string& left = lines_.pending();
        if (!left.empty() && left.back() != '\r') {
            if (end.code == CURLE_OK) {
                event_end = left + "\n\n";
            } else if (!between_events_) {
                event_end = "\n";
            }
        } else {
            event_end = left;
            if (left.empty() ? !between_events_ && event_has_data_ : left != "\r") event_end += '\n';
        }
        if (!event_end.empty()) write_text(out_, event_end);
    }
    if (tee_ && !event_end.empty()) tee_->reader().rest(event_end);
    lines_.flush([this](std::string_view line) { on_line(line); });
    switch (classify(end)) {
    case Outcome::Finish:
        return finish();
    case Outcome::Success:
        return successful_end();
    case Outcome::StatusCheck:
        return status_check(end, false);
    case Outcome::FailedStatusCheck:
        return status_check(end, true);
    }
}

// The chunk's arrival stands for the time of each of its lines, of the
// watchdog's progress and of the look at the transfer that follows the
// chunk. The lines are read once the chunk went on, whatever the write gave.
bool SseRelay::on_chunk(const char* data, size_t length) {
    last_activity_ = Clock::now();
    arrival_unused_ = true;
    if (captured_status_ != 200) {
        append_capped(error_body_, data, length);
        return true;
    }
    if (options_.on_chunk) options_.on_chunk(last_activity_);
    const std::string_view text = utf8_.feed(std::string_view(data, length), repaired_);
    return text.empty() || pass_on(text);
}

bool SseRelay::pass_on(std::string_view text) {
    // The client gets whole lines: a line the child's stream cut never reaches
    // it, so the error event that follows is the next thing it parses. A line
    // begun in an earlier piece waits here until its end comes.
    std::string begun;
    if (!lines_.pending().empty()) begun = lines_.pending();
    const Clock::time_point event_before = last_event_;
    if (!tee_) {
        lines_.feed(text, [this](std::string_view line) { on_line(line); });
    } else {
        const std::int64_t arrival =
            std::chrono::duration_cast<std::chrono::nanoseconds>(last_activity_.time_since_epoch()).count();
        StreamLineReader& reader = tee_->reader();
        lines_.feed(text, [this, &reader, arrival](std::string_view line) {
            on_line(line);
            reader.line(line, arrival);
        });
    }
    if (last_event_ != event_before && options_.on_event) options_.on_event(last_activity_);
    const size_t whole = begun.size() + text.size() - lines_.pending().size();
    if (whole == 0) return true;
    if (begun.empty()) return client_.write(out_, text.data(), whole);
    begun.append(text.substr(0, whole - begun.size()));
    return client_.write(out_, begun.data(), begun.size());
}

// Asked by the HTTP client once per wake-up while the transfer runs; also
// drives the keep-alives. Until a write tells that the client is there, the
// watch looks at its connection once per slice at most: the wake-ups for the
// reply's head and first bytes come within a slice of the request.
bool SseRelay::should_abort() {
    // First asked once the request is on its way to the child: the client's
    // head, if the front held it, goes now rather than before that request.
    if (!head_sent_) {
        head_sent_ = true;
        if (options_.client) options_.client->send_held_head();
    }
    const auto now = std::exchange(arrival_unused_, false) ? last_activity_ : Clock::now();
    // The converted stream's watch holds the call's cancel, which may lack this relay's flag.
    if (options_.converted && client_.flagged()) return true;
    const bool keepalives = options_.keepalive_interval_ms > 0 && captured_status_ == 200;
    // A comment goes only between events, where the client skips it.
    const bool between = between_events_ && lines_.pending().empty();
    const bool due =
        keepalives && between && now - last_activity_ >= std::chrono::milliseconds(options_.keepalive_interval_ms);
    // A converter writes its client whole events or lines only: it stands between them.
    if (!options_.converted) watch_.between_events(between);
    // A keep-alive that is due asks the client as the probe would.
    const StreamClientWatch::Look look = watch_.look(now, client_.told(), keepalives && !due);
    if (look == StreamClientWatch::Look::Gone) return true;
    if (look == StreamClientWatch::Look::Probed) last_activity_ = now;
    if (stall_limit_.count() > 0 && now - last_event_ >= stall_limit_) {
        stalled_ = true;
        return true;
    }
    if (!due) return false;
    if (!sink_.write(kEventStreamProbe.data(), kEventStreamProbe.size())) return true;
    last_activity_ = now;
    return false;
}

// Whole lines, never chunks, are inspected, so a marker or event split
// across chunks is still recognised.
void SseRelay::on_line(std::string_view line) {
    between_events_ = line.empty();
    if (line.empty()) {
        if (event_has_data_ || response_produced_) response_produced_ = true;
        event_has_data_ = false;
        return;
    }
    if (line.front() == ':') return;
    if (line.substr(0, line.find(':')) == "ChatCompletionChunk") {
        response_produced_ = true;
        last_event_ = last_activity_;
        return;
    }
    const std::optional<std::string_view> data = utils::sse_data_value(line);
    if (!data) return;
    const std::string_view value = *data;
    last_event_ = last_activity_;
    event_has_data_ = true;
    if (!first_data_seen_) {
        first_data_seen_ = true;
        measured_ttft_ = std::chrono::duration<double>(last_activity_ - start_).count();
    }
    if (value == "[DONE]") done_seen_ = true;
    if (value.empty() || value == "[DONE]") return;
    read_data_value(value);
}

void SseRelay::read_data_value(std::string_view value) {
    if ((!kFastPaths || may_carry_telemetry(value)) && read_event_usage(value, telemetry_)) backend_error_seen_ = true;
}

SseRelay::Outcome SseRelay::classify(const TransferEnd& end) {
    // Either stall: no event for the limit (comments do not count), or no byte at all.
    if (stalled_ || end.code == CURLE_OPERATION_TIMEDOUT) throw BackendStreamStalled(stall_limit_, last_event_);
    const bool cancelled = options_.cancel.should_abort();
    if (end.code == CURLE_OK) return cancelled ? Outcome::Success : Outcome::StatusCheck;
    if (cancelled && ended_by_caller(options_.ended)) throw BackendStreamEnded();
    if (cancelled && end.code != CURLE_PARTIAL_FILE && end.code != CURLE_RECV_ERROR) {
        LOG_INFO(kTag) << "SSE stream cancelled";
        return Outcome::Finish;
    }
    if (is_stopped_by_us(end.code)) {
        if (backend_error_seen_) {
            LOG_ERROR(kTag) << "Backend reported an error during SSE stream";
            telemetry_.error = "Backend reported an error during stream";
        } else {
            // A client may close its own stream: nothing is wrong here.
            LOG_INFO(kTag) << "Client disconnected during SSE stream (CURL error: " << end.message << ")";
            telemetry_.error = "Client disconnected during stream";
        }
        return Outcome::Finish;
    }
    if (utils::is_lost_connection_code(end.code)) {
        if (!done_seen_)
            throw BackendConnectionLost("backend connection failed during SSE stream before DONE: CURL error: " +
                                        end.message);
        return Outcome::StatusCheck;
    }
    failure_ = "SSE stream failed: CURL error: " + end.message;
    LOG_ERROR(kTag) << failure_;
    telemetry_.error = failure_;
    return Outcome::FailedStatusCheck;
}

void SseRelay::status_check(const TransferEnd& end, bool failed) {
    if (end.status == 200 && captured_status_ == 200) {
        if (!failed) return successful_end();
        // A cut-off stream must never read as a finished one: one error event, no "[DONE]".
        if (!done_seen_) write_event(sink_, backend_error_event(failure_, 502));
        return finish();
    }
    error_path(captured_status_ != 200 ? captured_status_ : end.status);
}

void SseRelay::error_path(int child_status) {
    const int status = child_error_status(child_status, error_body_);
    if (error_body_.empty())
        LOG_AT(log::severity_for_status(status), kTag) << "Backend returned error: " << status;
    else
        LOG_AT(log::severity_for_status(status), kTag)
            << "Backend returned error: " << status << ": " << log::excerpt(error_body_, log::kMaxQuotedMessage);
    telemetry_.error = "Backend returned error status code: " + std::to_string(status);
    if (looks_like_compute_error(error_body_))
        throw BackendComputeError("backend compute error / GPU hang during streaming: " + error_body_);
    write_event(sink_, error_json_from_body(error_body_, child_status, status));
    finish();
}

void SseRelay::successful_end() {
    if (!response_produced_) {
        LOG_ERROR(kTag) << kEmptyStream;
        telemetry_.error = kEmptyStream;
        write_event(sink_, backend_error_event(kEmptyStream, 502));
        return finish();
    }
    if (!done_seen_ && options_.done_marker) {
        LOG_WARNING(kTag) << "WARNING: Backend did not send [DONE] marker, adding it";
        sink_.write(kDoneEvent, sizeof(kDoneEvent) - 1);
    }
    if (sink_.done) sink_.done();
    // Deferred, as a plain reply's record is: a record that goes out at once reads
    // the child's waiting lines first, on this thread.
    LOG_INFO_DEFERRED_TEXT("Server", kStreamCompleted);
    if (!lines_.pending().empty()) {
        const bool done_before = done_seen_;
        on_line(lines_.pending());
        done_seen_ = done_before;
    }
    if (telemetry_.time_to_first_token <= 0) telemetry_.time_to_first_token = measured_ttft_;
    if (telemetry_.tokens_per_second <= 0 && telemetry_.output_tokens > 0) {
        const double decoding = seconds_since(start_) - telemetry_.time_to_first_token;
        if (decoding > 0) telemetry_.tokens_per_second = telemetry_.output_tokens / decoding;
    }
    telemetry_.print();
    if (options_.on_telemetry) options_.on_telemetry(telemetry_);
}

void SseRelay::finish() {
    if (sink_.done) sink_.done();
    if (options_.on_telemetry) options_.on_telemetry(telemetry_);
}

// One forward_byte_stream call.
class ByteRelay {
public:
    ByteRelay(httplib::DataSink& sink, const StreamingProxy::ByteStreamOptions& options)
        : sink_(sink), options_(options), client_(options.cancel, options.writes_reach_client) {}

    void run(const std::string& url, const std::string& body);

private:
    bool on_chunk(const char* data, size_t length);
    void report_transport(const TransferEnd& end, bool cancelled);
    void report_error_status(int status);

    httplib::DataSink& sink_;
    const StreamingProxy::ByteStreamOptions& options_;
    ClientCheck client_;
    int captured_status_ = 200;
    bool status_seen_ = false;
    bool transport_error_ = false;
    std::string error_body_;
};

void ByteRelay::run(const std::string& url, const std::string& body) {
    utils::StreamOptions stream{.headers = options_.headers,
                                .idle_timeout_s = options_.stall_timeout_seconds,
                                .on_status =
                                    [this](int status) {
                                        captured_status_ = status;
                                        status_seen_ = true;
                                    },
                                .policy = utils::PlainHttpOnly,
                                .long_strings = options_.long_strings};
    if (options_.cancel.cancelled || options_.cancel.should_cancel)
        stream.should_cancel = [this] { return client_.should_stop(client_.told()); };
    const TransferEnd end = run_transfer(
        url, body, [this](const char* data, size_t length) { return on_chunk(data, length); }, stream, captured_status_,
        status_seen_);
    const bool cancelled = options_.cancel.should_abort();
    report_transport(end, cancelled);
    if (!cancelled && (end.status != 200 || captured_status_ != 200)) {
        report_error_status(captured_status_ != 200 ? captured_status_ : end.status);
    } else if (!transport_error_) {
        LOG_INFO_DEFERRED_TEXT("Server", kStreamCompleted);
    }
    if (sink_.done) sink_.done();
}

bool ByteRelay::on_chunk(const char* data, size_t length) {
    if (captured_status_ != 200) {
        append_capped(error_body_, data, length);
        return true;
    }
    if (options_.on_chunk) options_.on_chunk(Clock::now());
    return client_.write(sink_, data, length);
}

void ByteRelay::report_transport(const TransferEnd& end, bool cancelled) {
    if (end.code == CURLE_OK) return;
    transport_error_ = true;
    if (cancelled && ended_by_caller(options_.ended)) throw BackendStreamEnded();
    if (cancelled && end.code != CURLE_PARTIAL_FILE && end.code != CURLE_RECV_ERROR) {
        LOG_INFO(kTag) << "Byte stream cancelled";
    } else if (end.code == CURLE_WRITE_ERROR) {
        LOG_INFO(kTag) << "Client disconnected during byte stream (CURL error: " << end.message << ")";
    } else if (utils::is_lost_connection_code(end.code)) {
        const std::string message = "backend connection failed during byte stream: CURL error: " + end.message;
        // A failed send alone leaves the child in place; a refused, empty or cut reply means it is gone.
        if (utils::is_lost_connection_code(end.code)) throw BackendConnectionLost(message);
        throw std::runtime_error(message);
    } else {
        LOG_ERROR(kTag) << "Byte stream failed: CURL error: " << end.message;
    }
}

void ByteRelay::report_error_status(int child_status) {
    const int status = child_error_status(child_status, error_body_);
    if (error_body_.empty())
        LOG_AT(log::severity_for_status(status), kTag) << "Backend returned error " << status;
    else
        LOG_AT(log::severity_for_status(status), kTag)
            << "Backend returned error " << status << ": " << log::excerpt(error_body_, log::kMaxQuotedMessage);
    if (looks_like_compute_error(error_body_))
        throw BackendComputeError("backend compute error / GPU hang during byte stream: " + error_body_);
    write_text(sink_, error_json_from_body(error_body_, child_status, status).dump());
}

}  // namespace

StreamClientWatch::StreamClientWatch(httplib::DataSink& sink, const utils::HttpRequestCancel& cancel,
                                     ClientProbe* client, std::string_view probe)
    : sink_(sink), cancel_(cancel), client_(client), probe_(probe) {}

bool StreamClientWatch::write(const char* data, size_t length) {
    if (length == 0) return true;
    // The last three bytes tell whether the last line ended is an empty one, which ends an event.
    for (const char c : std::string_view(data, length).substr(length - std::min<size_t>(length, 3)))
        tail_ = {tail_[1], tail_[2], c};
    std::string_view rest(tail_.data(), tail_.size());
    const auto line_end = [](char c) { return c == '\n' || c == '\r'; };
    if (rest.ends_with("\r\n")) {
        rest.remove_suffix(2);
    } else if (line_end(rest.back())) {
        rest.remove_suffix(1);
    } else {
        rest = {};
    }
    between_events_ = !rest.empty() && line_end(rest.back());
    return sink_.write(data, length);
}

StreamClientWatch::Look StreamClientWatch::look(Clock::time_point now, bool present, bool may_probe) {
    if (cancel_.cancelled && cancel_.cancelled->load()) return Look::Gone;
    if (present || now - asked_ < kClientAskInterval) return Look::Stay;
    asked_ = now;
    if (cancel_.should_abort()) return Look::Gone;
    if (sink_.is_writable && !sink_.is_writable()) return Look::Gone;
    if (probed_ || probe_.empty() || !may_probe || !between_events_ || !client_ || !client_->input_closed())
        return Look::Stay;
    probed_ = true;
    if (!sink_.write(probe_.data(), probe_.size())) return Look::Gone;
    // Over loopback the reset is back before the write returns.
    return sink_.is_writable && !sink_.is_writable() ? Look::Gone : Look::Probed;
}

void StreamingProxy::forward_sse_stream(const std::string& url, const std::string& body, httplib::DataSink& sink,
                                        const SseOptions& options) {
    SseRelay(sink, options).run(url, body);
}

void StreamingProxy::forward_byte_stream(const std::string& url, const std::string& body, httplib::DataSink& sink,
                                         const ByteStreamOptions& options) {
    ByteRelay(sink, options).run(url, body);
}

}  // namespace nimbo
