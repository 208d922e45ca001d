/*
 * Records one inference request as a trace span and submits it as JSON when the request ends. The
 * constructor copies identifiers and truncated inputs into record_, attributes may be added while
 * the request runs, and an end call turns the record into attributes that finish() submits with
 * the timing. The completed_ flag lets only the first end call through, and the destructor ends a
 * span that nobody completed. Hiding and thinking settings are read at the end, not at the start.
 * The helpers at the bottom make the ids, salted digests and session ids.
 */
#include "server/telemetry/inference_span.h"

#include <mbedtls/md.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <random>
#include <utility>

#include "server/config/runtime_config.h"
#include "server/telemetry/span_json.h"
#include "server/telemetry/span_listeners.h"
#include "server/telemetry/text_limits.h"
#include "server/utils/crypto/random_text.h"
#include "server/utils/json/json_count.h"
#include "server/utils/log/log.h"

namespace nimbo::telemetry {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kDefaultAttributeLimit = 4096;
constexpr const char* kUnfinished = "Span destroyed before explicit completion";

// The settings a span reads, with the values used without a configuration.
size_t attribute_limit() {
    // There may be no configuration instance, hence the fallback. A negative setting is raised to
    // 0 first, because casting it to size_t would give an enormous limit.
    const RuntimeConfig* config = RuntimeConfig::instance();
    return config ? static_cast<size_t>(std::max(0, config->telemetry_max_attribute_length())) : kDefaultAttributeLimit;
}

// The getter is a template argument, so each setting gets its own function. Without a
// configuration every flag reads as false.
template <bool (RuntimeConfig::*Getter)() const>
bool flag() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return config && (config->*Getter)();
}

// The pointer refers into `object` and is valid only while that JSON value lives unchanged. A
// missing key, a non-string value and a non-object all give null, so callers can fall through to
// another source.
const std::string* string_member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Tries a "messages" array first, then a "prompt" string, and otherwise records the whole request
// as text. The object check is repeated before the iterator is used because a request that is no
// object has no members to look up.
void llm_inputs(SpanRecord& record, const json& request, size_t limit) {
    const auto messages = request.is_object() ? request.find("messages") : request.end();
    if (request.is_object() && messages != request.end() && messages->is_array()) {
        record.input_text = truncate_attribute(compact_json_text(*messages), limit);
        for (const json& message : *messages) {
            if (!message.is_object()) continue;
            // A missing role or content becomes an empty string rather than dropping the message,
            // so only entries that are no objects are left out. The limit applies to each
            // message's content separately, on top of the one for the whole array.
            const std::string* role = string_member(message, "role");
            std::string content;
            if (const auto it = message.find("content"); it != message.end())
                content = truncate_attribute(
                    it->is_string() ? it->get_ref<const std::string&>() : compact_json_text(*it), limit);
            record.input_messages.emplace_back(role ? *role : std::string(), std::move(content));
        }
    } else if (const std::string* prompt = string_member(request, "prompt")) {
        record.input_text = truncate_attribute(*prompt, limit);
        // A bare prompt is presented as a single user message, so both request forms fill the same
        // fields.
        record.input_messages.emplace_back("user", record.input_text);
    } else {
        record.input_text = truncate_attribute(compact_json_text(request), limit);
    }
}

// A string input is kept as it is, while an array, such as a batch of texts, is stored as compact
// JSON. Without "input" the whole request is recorded.
void embedding_inputs(SpanRecord& record, const json& request, size_t limit) {
    const auto input = request.is_object() ? request.find("input") : request.end();
    if (!request.is_object() || input == request.end())
        record.input_text = truncate_attribute(compact_json_text(request), limit);
    else
        record.input_text = truncate_attribute(
            input->is_string() ? input->get_ref<const std::string&>() : compact_json_text(*input), limit);
}

// The text itself is not kept: only its length and digest.
void classifier_inputs(SpanRecord& record, const json& request) {
    const std::string* text = string_member(request, "text");
    // "text" wins over "input". With neither as a string, the record reads "0 chars, sha256=" with
    // nothing after it, since sha256_hex gives an empty digest for empty text.
    if (!text) text = string_member(request, "input");
    const std::string empty;
    const std::string& value = text ? *text : empty;
    record.input_text =
        "[classifier input: " + std::to_string(value.size()) + " chars, sha256=" + sha256_hex(value) + "]";
}

// 64 bits: the sum of two clamped 32-bit counts cannot overflow.
struct TokenCounts {
    // -1 means the count is unknown, which keeps it apart from a reported 0.
    int64_t prompt = -1;
    int64_t completion = -1;
    int64_t total = -1;
};

TokenCounts token_counts(const json& usage) {
    TokenCounts counts;
    if (!usage.is_object()) return counts;
    // A backend's count may be any number: read without a narrowing conversion.
    const auto count = [&usage](const char* key) -> int64_t {
        const auto it = usage.find(key);
        if (it == usage.end() || !it->is_number()) return -1;
        return utils::json_count(*it).value_or(-1);
    };
    counts.prompt = count("prompt_tokens");
    counts.completion = count("completion_tokens");
    counts.total = count("total_tokens");
    // The total is derived only when both parts are known: prompt 12 and completion 30 without a
    // total give 42, but prompt 12 alone leaves the total at -1.
    if (counts.total < 0 && counts.prompt >= 0 && counts.completion >= 0)
        counts.total = counts.prompt + counts.completion;
    return counts;
}

std::string tool_calls_json(const std::vector<ToolCall>& calls) {
    json list = json::array();
    for (const ToolCall& call : calls)
        list.push_back({{"id", call.id},
                        {"type", "function"},
                        {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    return compact_json_text(list);
}

// Nanoseconds since the Unix epoch; the cast to unsigned assumes a time not before 1970.
uint64_t unix_nanos(std::chrono::system_clock::time_point at) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

}  // namespace

InferenceSpan::InferenceSpan(std::string kind, std::string name, std::string model, const json& request,
                             const RequestTelemetryContext& context)
    : start_(SteadyClock::now()) {
    record_.kind = std::move(kind);
    record_.name = std::move(name);
    record_.model = std::move(model);
    const size_t limit = attribute_limit();
    // With an incoming trace id the span joins the caller's trace under the caller's span.
    // Otherwise it starts a new trace of 16 random bytes, 32 hex digits, and its parent id stays
    // empty.
    if (!context.incoming_trace_id.empty()) {
        trace_id_ = context.incoming_trace_id;
        parent_span_id_ = context.incoming_parent_span_id;
    } else {
        trace_id_ = random_hex_id(16);
    }
    span_id_ = random_hex_id(8);
    // The request's own "session_id" takes precedence over the session value from the context,
    // which is combined with the client name.
    if (const std::string* user = string_member(request, "user")) record_.user_id = truncate_attribute(*user, limit);
    if (const std::string* session = string_member(request, "session_id"))
        record_.session_id = truncate_attribute(*session, limit);
    else if (!context.session_value.empty())
        record_.session_id = compose_session_id(context.client_name, context.session_value, limit);

    if (record_.kind == "LLM")
        llm_inputs(record_, request, limit);
    else if (record_.kind == "EMBEDDING")
        embedding_inputs(record_, request, limit);
    else if (record_.kind == "CLASSIFIER")
        classifier_inputs(record_, request);
    else
        record_.input_text = truncate_attribute(compact_json_text(request), limit);

    // A zero time point means the arrival time was not set; subtracting it would report a
    // meaningless queue time. Both times must come from the steady clock.
    if (context.received_at.time_since_epoch().count() != 0)
        record_.attributes["nimbo.queue_time_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(start_ - context.received_at).count();
    // Only the salted digest of the key is recorded, so requests using the same key can be matched
    // without storing it.
    if (!context.api_key.empty()) record_.attributes["nimbo.auth_token_hash"] = sha256_hex(context.api_key);
    if (!context.client_session_id.empty()) set_attribute("nimbo.client_session_id", context.client_session_id);
}

InferenceSpan::~InferenceSpan() {
    // Makes a span visible as an error when its owner is dropped early, for example by an
    // exception on the request's path.
    if (!completed_) end(kUnfinished);
}

void InferenceSpan::set_attribute(const std::string& key, const json& value) { record_.attributes[key] = value; }

void InferenceSpan::apply_route_attributes(const RequestTelemetryContext& context) {
    const std::string& summary = context.route_summary;
    if (summary.empty()) return;
    // Parsing with exceptions turned off yields a discarded value for malformed text, which then
    // fails the object check, so a bad summary adds nothing.
    const json parsed = json::parse(summary, nullptr, false);
    if (!parsed.is_object()) return;
    for (const auto& [name, value] : parsed.items())
        if (value.is_string() || value.is_boolean() || value.is_number()) set_attribute("llm.route." + name, value);
}

void InferenceSpan::mark_loaded() { completed_ = true; }

void InferenceSpan::end(const std::string& message) {
    if (completed_) return;
    // Set before the work starts, so a failure below is logged once and the destructor does not
    // try again.
    completed_ = true;
    try {
        finish(input_attributes(record_, use_openinference(), flag<&RuntimeConfig::telemetry_hide_inputs>()),
               error_status(message));
    } catch (const std::exception& e) {
        LOG_WARNING("Telemetry") << "Failed to finish span: " << e.what();
    }
}

void InferenceSpan::end_with_response(const json& usage, const std::string& output,
                                      const std::vector<ToolCall>& tool_calls) {
    if (completed_) return;
    completed_ = true;
    try {
        SpanOutput out;
        out.limit = attribute_limit();
        out.hide_outputs = flag<&RuntimeConfig::telemetry_hide_outputs>();
        if (out.hide_outputs)
            out.text = "[REDACTED]";
        else
            out.text = flag<&RuntimeConfig::telemetry_hide_thinking>() ? remove_thinking(output)
                                                                       : normalize_think_tags(output);
        // A reply made only of tool calls has no text, so the calls stand in as JSON for the
        // output value. Hidden outputs keep the placeholder instead.
        out.value =
            out.text.empty() && !tool_calls.empty() && !out.hide_outputs ? tool_calls_json(tool_calls) : out.text;
        out.tool_calls = tool_calls;
        const TokenCounts counts = token_counts(usage);
        out.prompt_tokens = counts.prompt;
        out.completion_tokens = counts.completion;
        out.total_tokens = counts.total;
        const Semantics semantics = use_openinference();
        json attributes = input_attributes(record_, semantics, flag<&RuntimeConfig::telemetry_hide_inputs>());
        append_output_attributes(attributes, record_, semantics, out);
        finish(std::move(attributes), ok_status());
    } catch (const std::exception& e) {
        LOG_WARNING("Telemetry") << "Failed to finish span: " << e.what();
    }
}

void InferenceSpan::finish(json attributes, json status) {
    const auto wall_end = std::chrono::system_clock::now();
    // The duration comes from the steady clock and only the end from the wall clock, so a clock
    // adjustment during the request cannot distort the span's length. The start is computed
    // backwards: end 1000 and elapsed 300 give 700. The min() keeps it at 0 instead of wrapping
    // below zero.
    const auto elapsed = SteadyClock::now() - start_;
    const uint64_t end_ns = unix_nanos(wall_end);
    const uint64_t elapsed_ns =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    submit_span(make_span_json({.trace_id = trace_id_,
                                .span_id = span_id_,
                                .parent_span_id = parent_span_id_,
                                .name = record_.name,
                                .start_unix_nano = end_ns - std::min(end_ns, elapsed_ns),
                                .end_unix_nano = end_ns,
                                .attributes = std::move(attributes),
                                .status = std::move(status)}));
}

// A listener is enough on its own, even with telemetry export disabled.
bool inference_spans_wanted() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    return (config && config->telemetry_enabled()) || has_span_listeners();
}

std::shared_ptr<InferenceSpan> start_inference_span(std::string_view kind, std::string_view name,
                                                    std::string_view model, const json& request,
                                                    const RequestTelemetryContext& context) {
    // Callers must expect null; checking first also avoids copying and hashing inputs for a span
    // nobody wants.
    if (!inference_spans_wanted()) return nullptr;
    return std::make_shared<InferenceSpan>(std::string(kind), std::string(name), std::string(model), request, context);
}

// Gives 64 hex digits, or an empty string for empty text or any failure. The salt is drawn once
// per process, so equal texts match within one run but not across restarts.
std::string sha256_hex(const std::string& text) {
    if (text.empty()) return {};
    static std::once_flag once;
    static std::string salt;
    try {
        // 256 bits from the kernel: a digest cannot be turned back into a key
        // by hashing guesses without the salt.
        std::call_once(once, [] { salt = utils::random_hex(32); });
    } catch (const std::exception&) {
        return {};
    }
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (!info) return {};
    mbedtls_md_context_t context;
    mbedtls_md_init(&context);
    unsigned char digest[32];
    const bool ok =
        mbedtls_md_setup(&context, info, 0) == 0 && mbedtls_md_starts(&context) == 0 &&
        mbedtls_md_update(&context, reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) == 0 &&
        mbedtls_md_update(&context, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 0 &&
        mbedtls_md_finish(&context, digest) == 0;
    // Reached on success and failure alike, because the && chain stops at the first failing step
    // without leaving the function.
    mbedtls_md_free(&context);
    if (!ok) return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (const unsigned char byte : digest) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

std::string random_hex_id(size_t bytes) {
    // Seeded from several words of the system's source, so ids of threads
    // and processes started together do not share a stream.
    // Per-thread cache, no request's state: ids are drawn on every thread that starts a span, without a lock.
    thread_local std::mt19937 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937(seed);
    }();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (size_t i = 0; i < bytes; ++i) {
        // Takes the top 8 of the generator's 32 bits, one draw per byte. Each byte gives two
        // digits, so 8 bytes make a 16-digit span id.
        const auto byte = static_cast<unsigned char>(generator() >> 24);
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

std::string compose_session_id(const std::string& client, const std::string& session, size_t limit) {
    if (client.empty()) return truncate_attribute(session, limit);
    if (session.empty()) return truncate_attribute(client, limit);
    if (client.size() + 1 + session.size() <= limit) return client + "/" + session;
    // The session part is favoured when the joined text is too long: it may take all but 4 bytes,
    // leaving up to 3 for the client and 1 for the slash. With limit 20 and a 30-byte session,
    // room is 16 and the client's budget 3. With a 5-byte session, the budget grows to 14.
    const size_t room = std::min(session.size(), limit <= 4 ? limit : limit - 4);
    const size_t budget = limit > room + 1 ? limit - 1 - room : 0;
    const std::string prefix = truncate_attribute(client, budget);
    // Without room for any of the client name the slash is dropped too, and the session gets the
    // whole limit.
    if (prefix.empty()) return truncate_attribute(session, limit);
    // Sized from the actual prefix, so bytes the client part leaves unused go to the session.
    return prefix + "/" + truncate_attribute(session, limit - prefix.size() - 1);
}

}  // namespace nimbo::telemetry
