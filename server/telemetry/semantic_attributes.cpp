/*
 * Turns a span record and its output into rows of one JSON array, in two passes: input_attributes
 * creates the array and append_output_attributes later extends it. Each pass runs the
 * OpenInference builder, the GenAI builder or both, so with both flags set the same model and
 * messages appear under two sets of keys. The builders share no state and only append, which makes
 * row order the order of the calls. Input text is written at full length, while the output side
 * cuts its strings to the limit in SpanOutput.
 */
#include "server/telemetry/semantic_attributes.h"

#include "server/config/runtime_config.h"
#include "server/telemetry/span_json.h"
#include "server/telemetry/text_limits.h"

namespace nimbo::telemetry {

using nlohmann::json;

namespace {

constexpr const char* kRedacted = "[REDACTED]";

// "llm", "embedding" or "reranker", as a span of this kind names its usage rows.
std::string usage_prefix(const std::string& kind) {
    // Kinds are compared exactly, and any other kind, "CLASSIFIER" included, falls through to
    // "llm".
    if (kind == "EMBEDDING") return "embedding";
    if (kind == "RERANKER") return "reranker";
    return "llm";
}

std::string genai_operation(const SpanRecord& record) {
    if (record.kind == "EMBEDDING") return "embeddings";
    if (record.kind == "RERANKER") return "rerank";
    // Reached by every remaining kind, not just "LLM". Only the exact name "chat.completions"
    // gives "chat".
    return record.name == "chat.completions" ? "chat" : "completion";
}

void openinference_inputs(json& out, const SpanRecord& record, bool hide_inputs) {
    out.push_back(string_attribute("openinference.span.kind", record.kind));
    const std::string prefix = usage_prefix(record.kind);
    // The kind is tested again because usage_prefix falls back to "llm": without this a
    // "CLASSIFIER" span would get an "llm.model_name" row.
    if (record.kind == "LLM" || record.kind == "EMBEDDING" || record.kind == "RERANKER")
        out.push_back(string_attribute(prefix + ".model_name", record.model));
    // Redaction keeps the row and swaps only its value, so the key is present either way, even for
    // an empty input.
    out.push_back(string_attribute("input.value", hide_inputs ? kRedacted : record.input_text));
    if (!record.user_id.empty()) out.push_back(string_attribute("user.id", record.user_id));
    if (!record.session_id.empty()) out.push_back(string_attribute("session.id", record.session_id));
    if (record.kind != "LLM") return;
    for (size_t i = 0; i < record.input_messages.size(); ++i) {
        // The index is part of the key, so the second message's role goes under
        // "llm.input_messages.1.message.role". A flat attribute list can carry the conversation's
        // order this way.
        const std::string key = "llm.input_messages." + std::to_string(i) + ".message.";
        const auto& [role, content] = record.input_messages[i];
        out.push_back(string_attribute(key + "role", role));
        out.push_back(string_attribute(key + "content", hide_inputs ? kRedacted : content));
    }
}

void genai_inputs(json& out, const SpanRecord& record, bool hide_inputs) {
    out.push_back(string_attribute("gen_ai.operation.name", genai_operation(record)));
    out.push_back(string_attribute("gen_ai.request.model", record.model));
    out.push_back(string_attribute("gen_ai.provider.name", "nimbari"));
    out.push_back(string_attribute("gen_ai.system", "nimbari"));
    if (!record.session_id.empty()) out.push_back(string_attribute("gen_ai.conversation.id", record.session_id));
    // For other kinds the GenAI side ends here and carries no input text at all, because it has no
    // counterpart to the "input.value" row.
    if (record.kind != "LLM") return;
    for (size_t i = 0; i < record.input_messages.size(); ++i) {
        const std::string key = "gen_ai.input.messages." + std::to_string(i) + ".";
        const auto& [role, content] = record.input_messages[i];
        out.push_back(string_attribute(key + "role", role));
        out.push_back(string_attribute(key + "content", hide_inputs ? kRedacted : content));
    }
}

// Writes the calls of the single output message, index 0. Empty fields give no row, but the call
// still uses up its index, so positions match those in the vector.
void tool_call_rows(json& out, const std::vector<ToolCall>& calls, std::size_t limit) {
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string key = "llm.output_messages.0.message.tool_calls." + std::to_string(i) + ".tool_call.";
        const ToolCall& call = calls[i];
        if (!call.id.empty()) out.push_back(string_attribute(key + "id", truncate_attribute(call.id, limit)));
        if (!call.name.empty())
            out.push_back(string_attribute(key + "function.name", truncate_attribute(call.name, limit)));
        if (call.arguments.empty()) continue;
        std::string arguments = truncate_json_attribute(call.arguments, limit);
        // The cut text is empty when the limit is 0 or 1 and valid JSON arguments exceed it. The
        // row is then left out.
        if (!arguments.empty()) out.push_back(string_attribute(key + "function.arguments", std::move(arguments)));
    }
}

// prefix + "prompt" + suffix and so on, for each count present.
void count_rows(json& out, const std::string& prefix, const char* suffix, const SpanOutput& output) {
    const std::pair<const char*, int64_t> counts[] = {
        {"prompt", output.prompt_tokens}, {"completion", output.completion_tokens}, {"total", output.total_tokens}};
    // Absent counts are -1, so a real 0 is still written. With prefix "llm.usage." and suffix
    // "_tokens" the first row is "llm.usage.prompt_tokens"; with "llm.token_count." and no suffix
    // it is "llm.token_count.prompt".
    for (const auto& [name, count] : counts)
        if (count >= 0) out.push_back(int_attribute(prefix + name + suffix, count));
}

void openinference_outputs(json& out, const SpanRecord& record, const SpanOutput& output) {
    out.push_back(string_attribute("output.value", truncate_attribute(output.value, output.limit)));
    // An answer made only of tool calls still needs the role row, since its calls hang on the same
    // message 0.
    if (record.kind == "LLM" && (!output.text.empty() || !output.tool_calls.empty())) {
        out.push_back(string_attribute("llm.output_messages.0.message.role", "assistant"));
        if (!output.text.empty())
            out.push_back(string_attribute("llm.output_messages.0.message.content",
                                           truncate_attribute(output.text, output.limit)));
        // The text was already processed for redaction before it came here, but the tool calls are
        // raw, so hide_outputs must be tested at this point.
        if (!output.hide_outputs) tool_call_rows(out, output.tool_calls, output.limit);
    }
    count_rows(out, usage_prefix(record.kind) + ".usage.", "_tokens", output);
    // The "llm.token_count." rows are written for every kind, so an embedding span carries its
    // counts under both "embedding.usage." and this prefix.
    count_rows(out, "llm.token_count.", "", output);
}

// The GenAI side writes neither a total count nor tool calls, and an LLM answer without text gets
// only its token counts.
void genai_outputs(json& out, const SpanRecord& record, const SpanOutput& output) {
    if (output.prompt_tokens >= 0) out.push_back(int_attribute("gen_ai.usage.input_tokens", output.prompt_tokens));
    if (output.completion_tokens >= 0)
        out.push_back(int_attribute("gen_ai.usage.output_tokens", output.completion_tokens));
    if (record.kind != "LLM" || output.text.empty()) return;
    out.push_back(string_attribute("gen_ai.output.messages.0.role", "assistant"));
    out.push_back(string_attribute("gen_ai.output.messages.0.content", truncate_attribute(output.text, output.limit)));
}

}  // namespace

// Returns the choice for both vocabularies, not only for OpenInference.
Semantics use_openinference() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    if (!config) return {.openinference = true};
    // Both flags start false here. A configured list with neither name leaves them so, and the
    // span then carries just its own attributes.
    Semantics semantics;
    for (const std::string& entry : config->telemetry_otlp_semantics()) {
        if (entry == "openinference") semantics.openinference = true;
        if (entry == "otel_genai") semantics.genai = true;
    }
    return semantics;
}

json input_attributes(const SpanRecord& record, Semantics semantics, bool hide_inputs) {
    json out = json::array();
    if (semantics.openinference) openinference_inputs(out, record, hide_inputs);
    if (semantics.genai) genai_inputs(out, record, hide_inputs);
    // These rows come after the vocabularies' rows and do not depend on the flags. They are
    // appended, not merged by key.
    for (const auto& [key, value] : record.attributes) out.push_back(typed_attribute(key, value));
    return out;
}

void append_output_attributes(json& attributes, const SpanRecord& record, Semantics semantics,
                              const SpanOutput& output) {
    if (semantics.openinference) openinference_outputs(attributes, record, output);
    if (semantics.genai) genai_outputs(attributes, record, output);
}

}  // namespace nimbo::telemetry
