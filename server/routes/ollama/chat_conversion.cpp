/*
 * Rewrites chat JSON between the Ollama and OpenAI shapes by building new objects member by
 * member. A request goes through convert_messages, which walks the turns in order and carries a
 * map of tool call ids, so that a later tool result can be tied to an earlier call. Whole answers
 * and stream chunks both start from first_choice; a whole answer then gains counts and durations
 * from add_counts, while a stream gets its counts in a separate final line.
 */
#include "server/routes/ollama/chat_conversion.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/core/route_helpers.h"
#include "server/routes/ollama/ollama_counts.h"
#include "server/routes/ollama/ollama_route_helpers.h"
#include "server/services/gateway_conversion/ollama_conversion.h"
#include "server/utils/json/json_count.h"
#include "server/utils/json/json_nesting.h"

namespace nimbo {

using nlohmann::json;

namespace {

constexpr const char* kCreatedAt = "2024-01-01T00:00:00Z";
constexpr const char* kImagePrefix = "data:image/png;base64,";

// Tool name to the id of the latest assistant call of it.
using ToolCallIds = std::map<std::string, std::string>;

// The library's find gives end() on a value that is no object, so this is false for null, arrays
// and plain text too.
bool is_text(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool is_non_empty_array(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_array() && !it->empty();
}

// The member when present (a type error when it is not text), else "".
std::string text_or_empty(const json& object, const char* key) {
    const auto it = object.find(key);
    // A null content is none: the shape of an assistant turn that only called tools.
    return it == object.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// The text comes first and is left out when empty, then one part per image in order. Content "hi"
// with two images gives three parts; no content with one image gives one part.
json content_with_images(const json& message) {
    json parts = json::array();
    if (const std::string text = text_or_empty(message, "content"); !text.empty())
        parts.push_back({{"type", "text"}, {"text", text}});
    for (const json& image : message["images"]) {
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", kImagePrefix + image.get<std::string>()}}}});
    }
    return parts;
}

// A later call of the same tool replaces the earlier id: after calls "a" and "b" to "f", a result
// naming "f" gets "b". Calls without a text id or function name leave the map as it was.
void remember_tool_call_ids(const json& calls, ToolCallIds& ids) {
    for (const json& call : calls) {
        if (!call.is_object() || !is_text(call, "id")) continue;
        const auto function = call.find("function");
        if (function == call.end() || !function->is_object() || !is_text(*function, "name")) continue;
        ids[(*function)["name"].get<std::string>()] = call["id"].get<std::string>();
    }
}

// The message's own text id wins over the lookup by tool name. A name that no earlier call used
// leaves tool_call_id out.
void set_tool_call_id(const json& message, const ToolCallIds& ids, json& out) {
    if (is_text(message, "tool_call_id")) {
        out["tool_call_id"] = message["tool_call_id"];
        return;
    }
    if (!is_text(message, "tool_name")) return;
    if (const auto it = ids.find(message["tool_name"].get<std::string>()); it != ids.end())
        out["tool_call_id"] = it->second;
}

// Only role, content, tool calls and the tool call id are carried over; other members are dropped.
// A missing role becomes "user", but a null role throws, unlike a null content, which becomes
// empty text.
json convert_message(const json& message, ToolCallIds& ids) {
    json out = json::object();
    out["role"] = message.contains("role") ? message.at("role").get<std::string>() : std::string("user");
    out["content"] =
        is_non_empty_array(message, "images") ? content_with_images(message) : json(text_or_empty(message, "content"));
    if (is_non_empty_array(message, "tool_calls")) {
        out["tool_calls"] = ollama_tool_calls_to_openai(message["tool_calls"]);
        remember_tool_call_ids(out["tool_calls"], ids);
    }
    if (out["role"] == "tool") set_tool_call_id(message, ids, out);
    return out;
}

json convert_messages(const json& messages) {
    json out = json::array();
    // Lives for the whole list and fills as it is walked, so a tool result sees only calls from
    // messages before it. Converting each message with a new map would lose the ties.
    ToolCallIds ids;
    for (const json& message : messages) {
        // Throws the JSON library's type error for anything but an object.
        if (!message.is_object()) (void)message.get<json::object_t>();
        out.push_back(convert_message(message, ids));
    }
    return out;
}

// Milliseconds as whole nanoseconds, cut toward zero.
// Clamped to 64 bits first: the cast of a larger double is undefined.
std::int64_t nanoseconds(const json& milliseconds) {
    // 2^63 is exact as a double, while the largest 64-bit integer is not and would round up to it,
    // so the upper test has to be >=.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // 1.5 ms gives 1500000; 0.0000019 ms gives 1.9 and is cut to 1. A value that is no number
    // throws the library's type error.
    const double value = milliseconds.get<double>() * 1000000.0;
    // NaN fails both comparisons below and would reach the cast.
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (value <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Null stands for no usable choice. The first element is returned whatever its type, so callers
// test is_object() before they read it.
json first_choice(const json& answer) {
    const auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty()) return nullptr;
    return choices->front();
}

json answer_message(const json& message) {
    json out = {{"role", is_text(message, "role") ? message["role"] : json("assistant")},
                {"content", is_text(message, "content") ? message["content"] : json("")}};
    if (is_text(message, "reasoning_content")) out["thinking"] = message["reasoning_content"];
    if (message.contains("tool_calls")) out["tool_calls"] = openai_tool_calls_to_ollama(message["tool_calls"]);
    return out;
}

// The token counts are the usage's: the timings count only the prompt tokens
// the child evaluated, which a cached prompt makes fewer. The timings give
// the durations, and the counts when there is no usage.
void add_counts(const json& answer, json& out) {
    const auto usage = answer.find("usage");
    const bool has_usage = usage != answer.end() && usage->is_object();
    if (has_usage) {
        set_ollama_token_counts(out, utils::json_count_member(*usage, "prompt_tokens", 0),
                                utils::json_count_member(*usage, "completion_tokens", 0));
        // Has to come before the timings are read, since those overwrite the zeros with real
        // durations.
        zero_ollama_durations(out);
    }
    const auto timings = answer.find("timings");
    if (timings == answer.end() || !timings->is_object()) return;
    // Fills the counts only without usage. With prompt_tokens 100 and prompt_n 10, the 10 is
    // ignored; without usage it becomes prompt_eval_count. A value that json_count does not accept
    // leaves its key unset.
    for (const auto& [timing, count_key] :
         {std::pair{"prompt_n", "prompt_eval_count"}, {"predicted_n", "eval_count"}}) {
        const auto it = timings->find(timing);
        if (has_usage || it == timings->end()) continue;
        if (const std::optional<std::int32_t> count = utils::json_count(*it)) out[count_key] = *count;
    }
    if (const auto it = timings->find("prompt_ms"); it != timings->end())
        out["prompt_eval_duration"] = nanoseconds(*it);
    if (const auto it = timings->find("predicted_ms"); it != timings->end()) out["eval_duration"] = nanoseconds(*it);
}

// Like answer_message, except that tool calls are copied as they are: a streamed delta may hold
// only a piece of the argument text, which would not parse and would turn into {}.
json chunk_message(const json& delta) {
    json out = {{"role", is_text(delta, "role") ? delta["role"] : json("assistant")},
                {"content", is_text(delta, "content") ? delta["content"] : json("")}};
    if (is_text(delta, "reasoning_content")) out["thinking"] = delta["reasoning_content"];
    if (delta.contains("tool_calls")) out["tool_calls"] = delta["tool_calls"];
    return out;
}

}  // namespace

json ollama_chat_to_openai(const ServerContext* ctx, const json& body) {
    json out = json::object();
    out["model"] = resolve_model_name(ctx, body.contains("model") ? body["model"].get<std::string>() : "", true);
    if (body.contains("messages")) out["messages"] = convert_messages(body["messages"]);
    apply_ollama_options(body.contains("options") ? body["options"] : json(), body, out);
    if (body.contains("tools")) out["tools"] = body["tools"];
    if (const auto format = body.find("format"); format != body.end()) apply_ollama_format(*format, true, out);
    if (body.contains("think")) out["enable_thinking"] = body["think"];
    out["stream"] = false;
    return out;
}

json openai_to_ollama_chat(const json& answer, const std::string& model) {
    json out = {{"model", model}, {"created_at", kCreatedAt}};
    if (const json choice = first_choice(answer); choice.is_object()) {
        if (const auto message = choice.find("message"); message != choice.end() && message->is_object())
            out["message"] = answer_message(*message);
        out["done_reason"] = is_text(choice, "finish_reason") ? choice["finish_reason"] : json("stop");
    }
    out["done"] = true;
    if (answer.is_object()) add_counts(answer, out);
    return out;
}

// A chunk whose first choice has delta content "Hi" and a null finish_reason gives a line with
// that content and done false. A chunk with an empty choices list, such as one that carries only
// usage, gives the bare line.
json openai_chunk_to_ollama_chat_line(const json& chunk, const std::string& model) {
    json out = {{"model", model}, {"created_at", kCreatedAt}, {"done", false}};
    const json choice = chunk.is_object() ? first_choice(chunk) : json();
    if (!choice.is_object()) return out;
    if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object())
        out["message"] = chunk_message(*delta);
    if (const auto reason = choice.find("finish_reason"); reason != choice.end() && !reason->is_null()) {
        out["done"] = true;
        out["done_reason"] = *reason;
    }
    return out;
}

json ollama_chat_final_line(const std::string& model, std::int32_t prompt_tokens, std::int32_t completion_tokens) {
    json line = {{"model", model},
                 {"created_at", kCreatedAt},
                 {"message", {{"role", "assistant"}, {"content", ""}}},
                 {"done", true},
                 {"done_reason", "stop"}};
    set_ollama_token_counts(line, prompt_tokens, completion_tokens);
    zero_ollama_durations(line);
    return line;
}

json ollama_tool_calls_to_openai(json calls) {
    if (!calls.is_array()) return calls;
    for (json& call : calls) {
        if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
        if (!is_text(call, "type")) call["type"] = "function";
        json& function = call["function"];
        // Non-ASCII text is kept as it is, and invalid UTF-8 is replaced, where dump would
        // otherwise throw. Arguments that are already text are left alone, so they are not quoted
        // twice.
        if (const auto arguments = function.find("arguments"); arguments != function.end() && !arguments->is_string())
            *arguments = arguments->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return calls;
}

json openai_tool_calls_to_ollama(json calls) {
    if (!calls.is_array()) return calls;
    for (json& call : calls) {
        if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
        json& function = call["function"];
        if (!is_text(function, "arguments")) continue;
        // Arguments nested past the bound do not parse: the answer copies them recursively.
        json parsed = utils::parse_within_nesting<json>(function["arguments"].get_ref<const std::string&>());
        // The text {"a":1} becomes that object, and the broken text {"a": becomes {}. Text that
        // parses to something else, such as 5, stays that value.
        function["arguments"] = parsed.is_discarded() ? json::object() : std::move(parsed);
    }
    return calls;
}

}  // namespace nimbo
