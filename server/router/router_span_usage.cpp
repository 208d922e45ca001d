/*
 * Reads token counts, timings, output text and tool calls out of a parsed answer for its telemetry
 * span. Each summary goes through the same small lookup helpers, which return pointers into the
 * caller's JSON and null for what is absent, so an answer with gaps gives a partly filled result.
 * A chat summary takes "usage" before "timings", and both write the same keys, so that order
 * decides which count stays. No state is kept between calls.
 */
#include "server/router/router_span_usage.h"

#include "server/backends/streaming_proxy.h"

using nlohmann::json;

namespace nimbo {

namespace {

// The pointer aims into `object` and holds until that is changed or destroyed. A member that is
// present but JSON null still gives a non-null pointer, so callers check the type themselves.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, const char* name) {
    const json* value = member(object, name);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string string_or_empty(const json& object, const char* name) {
    const std::string* value = string_member(object, name);
    return value ? *value : std::string();
}

// Where a usage count is read from, and the key it is copied to.
struct CountCopy {
    const char* name;
    const char* fallback = nullptr;  // read when `name` is absent
    const char* key;
};

// Copies the count into usage[key] when it reads as one.
void copy_count(const json& from, const CountCopy& copy, json& usage) {
    // The fallback depends on presence, not on a usable value: with {"prompt_tokens": "x",
    // "input_tokens": 7} the first name is chosen and the 7 is never looked at. Without a fallback
    // the name itself stays, so `chosen` is not null.
    const char* chosen = member(from, copy.name) || !copy.fallback ? copy.name : copy.fallback;
    if (const json* value = member(from, chosen))
        if (const auto count = usage_count(*value, chosen)) usage[copy.key] = *count;
}

std::optional<double> timing(const json& timings, const char* name) {
    const json* value = member(timings, name);
    return value ? usage_number(*value, name) : std::nullopt;
}

// Counts found here overwrite those read_usage stored; a count missing here leaves the earlier one
// in place.
void read_timings(const json& timings, LlmAnswerSummary& summary) {
    copy_count(timings, {.name = "prompt_n", .key = "prompt_tokens"}, summary.usage);
    copy_count(timings, {.name = "predicted_n", .key = "completion_tokens"}, summary.usage);
    const auto prompt_ms = timing(timings, "prompt_ms");
    // "prompt_n" merely has to be present, its value is not checked. A "prompt_ms" of 250 gives
    // 0.25 seconds.
    if (prompt_ms && member(timings, "prompt_n") && *prompt_ms > 0) summary.time_to_first_token = *prompt_ms / 1000.0;
    const auto predicted_ms = timing(timings, "predicted_ms");
    const auto predicted_n = timing(timings, "predicted_n");
    // 120 tokens in 3000 ms give 120 / 3.0 = 40 tokens per second.
    if (predicted_ms && predicted_n && *predicted_ms > 0 && *predicted_n > 0)
        summary.tokens_per_second = *predicted_n / (*predicted_ms / 1000.0);
}

const json* first_choice(const json& answer) {
    const json* choices = member(answer, "choices");
    return choices && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
}

// An element without the expected members still yields a call, with empty fields, so the span
// shows as many calls as the answer lists. Arguments sent as a JSON object instead of a string are
// serialized to text.
telemetry::ToolCall tool_call_of(const json& element) {
    telemetry::ToolCall call;
    call.id = string_or_empty(element, "id");
    if (const json* function = member(element, "function"); function && function->is_object()) {
        call.name = string_or_empty(*function, "name");
        if (const json* arguments = member(*function, "arguments"))
            call.arguments = arguments->is_string() ? arguments->get<std::string>() : compact_json(*arguments);
    }
    return call;
}

void read_message(const json& message, LlmAnswerSummary& summary) {
    const std::string* reasoning = string_member(message, "reasoning_content");
    // Here the type decides, unlike in copy_count: a null "reasoning_content" falls through to
    // "thinking", while an empty string is kept and hides it.
    if (!reasoning) reasoning = string_member(message, "thinking");
    summary.output = with_reasoning(reasoning ? *reasoning : std::string(), string_or_empty(message, "content"));
    if (const json* calls = member(message, "tool_calls"); calls && calls->is_array())
        for (const json& element : *calls) summary.tool_calls.push_back(tool_call_of(element));
}

void read_usage(const json& answer, LlmAnswerSummary& summary) {
    const json* usage = member(answer, "usage");
    if (!usage || !usage->is_object()) return;
    copy_count(*usage, {.name = "prompt_tokens", .fallback = "input_tokens", .key = "prompt_tokens"}, summary.usage);
    copy_count(*usage, {.name = "completion_tokens", .fallback = "output_tokens", .key = "completion_tokens"},
               summary.usage);
}

}  // namespace

std::optional<std::string> answer_failure_message(const json& answer) {
    const json* error = member(answer, "error");
    if (!error || error->is_null()) return std::nullopt;
    // An "error" that is itself a string, such as {"error": "boom"}, has no "message" member and
    // so gives the general text.
    const std::string* message = string_member(*error, "message");
    return message ? *message : std::string("Request failed");
}

LlmAnswerSummary summarize_chat_answer(const json& answer) {
    LlmAnswerSummary summary;
    read_usage(answer, summary);
    if (const json* timings = member(answer, "timings"); timings && timings->is_object())
        read_timings(*timings, summary);
    if (const json* choice = first_choice(answer))
        if (const json* message = member(*choice, "message")) read_message(*message, summary);
    return summary;
}

LlmAnswerSummary summarize_completion_answer(const json& answer) {
    LlmAnswerSummary summary;
    read_usage(answer, summary);
    if (const json* choice = first_choice(answer)) summary.output = string_or_empty(*choice, "text");
    return summary;
}

std::string with_reasoning(const std::string& reasoning, const std::string& content) {
    if (reasoning.empty()) return content;
    return "<think>\n" + reasoning + "\n</think>\n" + content;
}

json embedding_span_usage(const json& answer) {
    json usage = json::object();
    const json* block = member(answer, "usage");
    if (!block || !block->is_object()) return usage;
    copy_count(*block, {.name = "prompt_tokens", .fallback = "input_tokens", .key = "prompt_tokens"}, usage);
    copy_count(*block, {.name = "total_tokens", .key = "total_tokens"}, usage);
    return usage;
}

json systemone_span_usage(const json& answer) {
    json usage = json::object();
    const json* block = member(answer, "usage");
    const json* input = block ? member(*block, "input_tokens") : nullptr;
    // Stricter than copy_count: a floating-point 12.0 is passed over before usage_count sees it.
    if (input && input->is_number_integer())
        if (const auto count = usage_count(*input, "input_tokens")) usage["prompt_tokens"] = *count;
    return usage;
}

std::string embeddings_span_text(const json& answer) {
    const json* data = member(answer, "data");
    if (data && data->is_array()) return "Embeddings data with " + std::to_string(data->size()) + " vectors.";
    return compact_json(answer);
}

// The default error handler of dump throws on invalid UTF-8; `replace` writes U+FFFD instead, so a
// broken character in an answer cannot turn into an exception here.
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace nimbo
