#pragma once
// The attribute array of a finished span in the OpenInference and the
// OpenTelemetry GenAI vocabularies, side by side as "telemetry.otlp.semantics"
// chooses: the input side (kind, model, input, user, session, input messages,
// then the span's own attributes) and the output side (output value and
// messages, tool calls, token counts). Redaction replaces inputs and outputs
// with "[REDACTED]"; roles, ids and the model are never redacted.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/telemetry/tool_call.h"

namespace nimbo::telemetry {

// The vocabularies to write.
struct Semantics {
    bool openinference = false;
    bool genai = false;
};

// Read anew on every call: "openinference" and "otel_genai" in the semantics
// list (exact matches); OpenInference alone when no configuration exists.
Semantics use_openinference();

// What a span gathered while it ran, as the attribute builders read it.
struct SpanRecord {
    std::string kind;  // "LLM", "EMBEDDING", "RERANKER", "CLASSIFIER" or any other text
    std::string name;
    std::string model;
    std::string input_text;
    std::string user_id;
    std::string session_id;
    std::vector<std::pair<std::string, std::string>> input_messages;  // (role, content)
    std::map<std::string, nlohmann::json> attributes;                 // key order
};

// The input-side rows, then every attribute of the record typed by its JSON
// value (neither cut nor redacted).
nlohmann::json input_attributes(const SpanRecord& record, Semantics semantics, bool hide_inputs);

// What the end of a successful span hands the output side.
struct SpanOutput {
    std::size_t limit = 4096;  // attribute limit, bytes
    bool hide_outputs = false;
    std::string text;   // processed output text: redacted, or reasoning normalized or removed
    std::string value;  // the text, or the tool calls as JSON when there is no text
    std::vector<ToolCall> tool_calls;
    int64_t prompt_tokens = -1;  // -1: absent
    int64_t completion_tokens = -1;
    int64_t total_tokens = -1;
};

// Appends the output-side rows to `attributes`.
void append_output_attributes(nlohmann::json& attributes, const SpanRecord& record, Semantics semantics,
                              const SpanOutput& output);

}  // namespace nimbo::telemetry
