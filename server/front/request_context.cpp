/*
 * Reads a request's identity and trace headers into its RequestContext, and lets library callbacks
 * find that record through a thread-local pointer that is set while a Serving scope is open.
 * record_request_context takes the settings in force, resets the telemetry, then fills in the
 * trace ids, the session and client, and the header to forward. Configured header names are tried
 * before the built-in ones, and the settings are cached per thread until the configuration's
 * generation changes.
 */
#include "server/front/request_context.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "server/config/runtime_config.h"
#include "server/telemetry/inference_span.h"
#include "server/utils/http/http_headers.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace {

// True for empty text too, so callers check the length first.
bool is_lower_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool all_zero(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

}  // namespace

namespace {

// Library-callback hand-off, set only by a Serving scope: cpp-httplib hands its pre-routing, routing and
// logging callbacks only the request and the response, and the error writers that note why an answer
// failed (note_request_failure) are handed only that response, whose record the library's logger writes.
thread_local RequestContext* t_record = nullptr;

}  // namespace

// Remembers the record it displaces, so scopes can nest: closing B inside A brings A back. Scopes
// must therefore end on the thread that opened them, in reverse order, and the record must outlive
// its scope.
RequestContext::Serving::Serving(RequestContext& record) : outer_(t_record) { t_record = &record; }

RequestContext::Serving::~Serving() { t_record = outer_; }

RequestContext* RequestContext::serving() { return t_record; }

void note_request_failure(std::string_view why) {
    if (RequestContext* record = t_record) record->failure = log::excerpt(why, log::kMaxQuotedMessage);
}

const std::vector<std::string>& default_session_headers() {
    // The order is the precedence: with both x-session-id and session-id filled in, x-session-id
    // wins.
    static const std::vector<std::string> names = {"x-opencode-session", "x-session-id",      "x-client-session-id",
                                                   "mcp-session-id",     "x-conversation-id", "session-id"};
    return names;
}

const std::vector<std::string>& default_client_headers() {
    static const std::vector<std::string> names = {"x-opencode-client", "x-client-id", "x-client-name"};
    return names;
}

std::pair<std::string, std::string> find_identity_header(const httplib::Request& request,
                                                         const std::vector<std::string>& configured,
                                                         const std::vector<std::string>& defaults) {
    for (const auto& raw : configured) {
        const std::string name = utils::to_lower(utils::trim(raw));
        if (name.empty()) continue;
        const auto [value] = utils::header_values(request.headers, {name});
        // A blank value doesn't end the search: the next configured name gets its turn, then the
        // defaults.
        if (std::string trimmed = utils::trim(value.value_or("")); !trimmed.empty())
            return {utils::valid_utf8(trimmed), name};
    }
    // The defaults in one walk: the first listed whose value is not blank.
    size_t found = defaults.size();
    std::string found_value;
    utils::for_each_header_value(request.headers, defaults, [&](size_t i, std::string_view value) {
        // Headers may come in any order, so a lower index replaces a higher one: x-client-id (1)
        // gives way to a later x-opencode-client (0). An equal index is skipped, which keeps the
        // first filled value of a repeated header.
        if (i >= found) return;
        if (std::string trimmed = utils::trim(value); !trimmed.empty()) {
            found = i;
            found_value = std::move(trimmed);
        }
    });
    if (found == defaults.size()) return {"", ""};
    return {utils::valid_utf8(found_value), defaults[found]};
}

ClientIdentity resolve_client_identity(const httplib::Request& request, const std::vector<std::string>& session_names,
                                       const std::vector<std::string>& client_names) {
    auto session = find_identity_header(request, session_names, default_session_headers());
    // A client is reported only along with a session; without one all four fields stay empty.
    if (session.first.empty()) return {};
    auto client = find_identity_header(request, client_names, default_client_headers());
    return {session.first, session.second, client.first, client.second};
}

std::pair<std::string, std::string> forwarded_session_header(const httplib::Request& request) {
    return find_identity_header(request, {}, default_session_headers());
}

bool parse_traceparent(const std::string& text, std::string& trace_id, std::string& parent_id) {
    // The shortest valid form is 2 + 32 + 16 + 2 characters and three dashes, 55 in all; the upper
    // bound caps the splitting below.
    if (text.size() < 55 || text.size() > 128) return false;
    const std::string lower = utils::to_lower(text);
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t dash = lower.find('-', start);
        parts.push_back(lower.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    if (parts.size() < 4) return false;
    const std::string& version = parts[0];
    if (version.size() != 2 || !is_lower_hex(version) || version == "ff") return false;
    // Version 00 has exactly four fields; a later version such as 01 may append more, which are
    // ignored.
    if (version == "00" && parts.size() != 4) return false;
    if (parts[1].size() != 32 || !is_lower_hex(parts[1]) || all_zero(parts[1])) return false;
    if (parts[2].size() != 16 || !is_lower_hex(parts[2]) || all_zero(parts[2])) return false;
    if (parts[3].size() != 2 || !is_lower_hex(parts[3])) return false;
    trace_id = parts[1];
    parent_id = parts[2];
    return true;
}

RequestContextSettings::RequestContextSettings(const RuntimeConfig* config) : config_(config) {
    // Counting from 1 keeps a thread's fresh copy, whose id is 0, from matching any object.
    // Relaxed order suffices, as only uniqueness matters.
    static std::atomic<uint64_t> next_id{1};
    id_ = next_id.fetch_add(1, std::memory_order_relaxed);
}

const RequestContextSettings::Values& RequestContextSettings::current() const {
    static const Values defaults;
    if (!config_) return defaults;
    // One copy serves every settings object on the thread, so the returned reference holds these
    // values only until the thread's next call of current(), which may overwrite them for another
    // object or a new generation.
    struct Copy {
        uint64_t id = 0;
        uint64_t generation = 0;
        Values values;
    };
    // Per-thread cache, no request's state: every request thread reads the values at once, without a lock.
    thread_local Copy copy;
    // Read before the values: a change in between only makes the next request read them again.
    const uint64_t generation = config_->generation();
    if (copy.id != id_ || copy.generation != generation) {
        copy.values = {.trust_incoming_trace_context = config_->telemetry_trust_incoming_trace_context(),
                       .session_names = config_->telemetry_session_headers(),
                       .client_names = config_->telemetry_session_client_headers()};
        // Stamped last: if reading the configuration throws, the old stamp stays and the next call
        // reads again.
        copy.id = id_;
        copy.generation = generation;
    }
    return copy.values;
}

void record_request_context(const RequestContextSettings& settings, const httplib::Request& request,
                            RequestContext& record) {
    const RequestContextSettings::Values& values = settings.current();
    telemetry::RequestTelemetryContext& context = record.telemetry;
    // Has to come before any field is set, as it would wipe the arrival time too; a missing or
    // refused header then leaves its field empty.
    context = {};
    context.received_at = std::chrono::steady_clock::now();
    const auto [session_id, traceparent] =
        utils::header_values(request.headers, {"x-client-session-id", "traceparent"});
    // Taken from this one header even when blank, whatever session names are configured.
    if (session_id) context.client_session_id = utils::valid_utf8(*session_id);
    if (values.trust_incoming_trace_context && traceparent) {
        std::string trace_id;
        std::string parent_id;
        if (parse_traceparent(std::string(*traceparent), trace_id, parent_id)) {
            context.incoming_trace_id = trace_id;
            context.incoming_parent_span_id = parent_id;
        }
    }
    const ClientIdentity identity = resolve_client_identity(request, values.session_names, values.client_names);
    if (!identity.session_id.empty()) {
        context.client_name = identity.client_id;
        context.session_value = identity.session_id;
    }
    // Without configured names the identity's session header is the forwarded one.
    record.forwarded_session_header = values.session_names.empty()
                                          ? std::make_pair(identity.session_id, identity.session_header)
                                          : forwarded_session_header(request);
}

}  // namespace nimbo
