/*
 * Sends spans through InferenceSpan and checks which attributes come out, in what order and with
 * what JSON value type. Tests put settings in place with ScopedConfig, then call finish(), which
 * starts a span, ends it with a usage, an output and tool calls, and returns the JSON that a
 * listener received. The configuration therefore has to stay alive across that call. Absent
 * attributes are recognised by span_attribute returning null, while span_attribute_keys gives the
 * full list where order matters.
 */
#include "server/telemetry/semantic_attributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/telemetry/inference_span.h"
#include "tests/support/scoped_config.h"
#include "tests/support/span_capture.h"

namespace nimbo::telemetry {
namespace {

using nlohmann::json;
using testing::ScopedConfig;
using testing::span_attribute;
using testing::span_attribute_keys;
using testing::SpanCapture;
using Keys = std::vector<std::string>;

// Builds the telemetry section with the given vocabulary list and lays further settings over it.
// An empty array is a valid list and selects no vocabulary.
json telemetry_settings(json semantics, json more = json::object()) {
    json telemetry = {{"otlp", {{"semantics", std::move(semantics)}}}};
    // The update replaces whole members at the top level, so an "otlp" object passed in more would
    // drop the semantics set above.
    telemetry.update(more);
    return {{"telemetry", telemetry}};
}

// A request with two messages and both ids. The user becomes user.id, and session_id appears as
// session.id in one vocabulary and as gen_ai.conversation.id in the other.
const json kChat = {
    {"messages", {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}}},
    {"user", "u1"},
    {"session_id", "s1"}};

// One finished span of the kind, as a listener receives it.
json finish(const std::string& kind, const std::string& name, const json& request, const json& usage,
            const std::string& output, const std::vector<ToolCall>& calls = {},
            const std::map<std::string, json>& attributes = {}) {
    // The capture must exist before the span ends, because delivery happens at the end and a later
    // listener would miss it.
    SpanCapture capture;
    InferenceSpan span(kind, name, "tiny", request, {});
    // The map hands out its keys in sorted order, so the span's own attributes are set
    // alphabetically whatever order the caller wrote them in.
    for (const auto& [key, value] : attributes) span.set_attribute(key, value);
    span.end_with_response(usage, output, calls);
    return capture.only();
}

// Compares the complete key list, so an extra, missing or moved attribute fails the test.
TEST(SemanticAttributes, WriteBothVocabulariesInTheirOrder) {
    ScopedConfig config(telemetry_settings({"openinference", "otel_genai"}));
    const json span = finish("LLM", "chat.completions", kChat, {{"prompt_tokens", 10}, {"completion_tokens", 5}},
                             "hello", {}, {{"llm.backend", "llamacpp"}});
    // The order follows the span's life: request attributes of the first vocabulary, then of the
    // second, then llm.backend, which is set while the span is open, and last the output and token
    // rows written at the end.
    EXPECT_EQ(span_attribute_keys(span), (Keys{"openinference.span.kind",
                                               "llm.model_name",
                                               "input.value",
                                               "user.id",
                                               "session.id",
                                               "llm.input_messages.0.message.role",
                                               "llm.input_messages.0.message.content",
                                               "llm.input_messages.1.message.role",
                                               "llm.input_messages.1.message.content",
                                               "gen_ai.operation.name",
                                               "gen_ai.request.model",
                                               "gen_ai.provider.name",
                                               "gen_ai.system",
                                               "gen_ai.conversation.id",
                                               "gen_ai.input.messages.0.role",
                                               "gen_ai.input.messages.0.content",
                                               "gen_ai.input.messages.1.role",
                                               "gen_ai.input.messages.1.content",
                                               "llm.backend",
                                               "output.value",
                                               "llm.output_messages.0.message.role",
                                               "llm.output_messages.0.message.content",
                                               "llm.usage.prompt_tokens",
                                               "llm.usage.completion_tokens",
                                               "llm.usage.total_tokens",
                                               "llm.token_count.prompt",
                                               "llm.token_count.completion",
                                               "llm.token_count.total",
                                               "gen_ai.usage.input_tokens",
                                               "gen_ai.usage.output_tokens",
                                               "gen_ai.output.messages.0.role",
                                               "gen_ai.output.messages.0.content"}));
    EXPECT_EQ(span_attribute(span, "gen_ai.operation.name"), json({{"stringValue", "chat"}}));
    // The usage gives no total, so it is the sum of the two counts: 10 + 5 = 15.
    EXPECT_EQ(span_attribute(span, "llm.usage.total_tokens"), json({{"intValue", 15}}));
    EXPECT_EQ(span_attribute(span, "gen_ai.output.messages.0.content"), json({{"stringValue", "hello"}}));
    EXPECT_EQ(span_attribute(span, "llm.input_messages.1.message.content"), json({{"stringValue", "hi"}}));
}

// Each block has its own scope so that its configuration is gone before the next one begins. The
// last block relies on this, since it requires that no configuration is installed.
TEST(SemanticAttributes, FollowTheConfiguredVocabularies) {
    {
        ScopedConfig config(telemetry_settings({"otel_genai"}));
        const json span = finish("LLM", "chat.completions", kChat, json::object(), "x");
        EXPECT_EQ(span_attribute(span, "gen_ai.operation.name"), json({{"stringValue", "chat"}}));
        // With the other vocabulary switched off, its kind, input and output rows must all be
        // missing.
        for (const char* key : {"openinference.span.kind", "input.value", "output.value"})
            EXPECT_TRUE(span_attribute(span, key).is_null()) << key;
    }
    {
        // An explicitly empty list turns both vocabularies off, which differs from having no
        // configuration at all. The request, output and usage then leave no rows, and hide_inputs
        // adds no redacted ones, so just the attribute set on the span remains.
        ScopedConfig config(telemetry_settings(json::array(), {{"hide_inputs", true}}));
        const json span = finish("LLM", "chat.completions", kChat, {{"prompt_tokens", 1}}, "x", {}, {{"own", 1}});
        EXPECT_EQ(span_attribute_keys(span), Keys{"own"});
    }
    {
        // Without any configuration: OpenInference only.
        ASSERT_EQ(RuntimeConfig::instance(), nullptr);
        const json span = finish("LLM", "completions", {{"prompt", "p"}}, json::object(), "x");
        EXPECT_EQ(span_attribute(span, "openinference.span.kind"), json({{"stringValue", "LLM"}}));
        EXPECT_TRUE(span_attribute(span, "gen_ai.system").is_null());
    }
}

TEST(SemanticAttributes, NameTheOperationAndModelByKind) {
    ScopedConfig config(telemetry_settings({"openinference", "otel_genai"}));
    // Each row pairs a span kind and name with the operation and the model key expected from them.
    // Chat completions map to "chat"; plain completions, responses and classify share
    // "completion".
    const struct {
        const char* kind;
        const char* name;
        const char* operation;
        const char* model_key;  // nullptr: no model-name row
    } cases[] = {
        {"LLM", "chat.completions", "chat", "llm.model_name"},
        {"LLM", "completions", "completion", "llm.model_name"},
        {"LLM", "responses", "completion", "llm.model_name"},
        {"EMBEDDING", "embeddings", "embeddings", "embedding.model_name"},
        {"RERANKER", "reranking", "rerank", "reranker.model_name"},
        {"CLASSIFIER", "classify", "completion", nullptr},
    };
    for (const auto& c : cases) {
        const json span = finish(c.kind, c.name, {{"input", "i"}}, json::object(), "out");
        EXPECT_EQ(span_attribute(span, "gen_ai.operation.name"), json({{"stringValue", c.operation}})) << c.name;
        EXPECT_EQ(span_attribute(span, "gen_ai.request.model"), json({{"stringValue", "tiny"}}));
        for (const char* key : {"llm.model_name", "embedding.model_name", "reranker.model_name"}) {
            // The null check has to come first, because building a std::string from a null pointer
            // is undefined.
            const bool expected = c.model_key && std::string(c.model_key) == key;
            // Tests presence and absence together: the expected key must exist and the other two
            // must not. For CLASSIFIER all three must be missing, though gen_ai.request.model
            // still names the model.
            EXPECT_EQ(!span_attribute(span, key).is_null(), expected) << c.kind << " " << key;
        }
        // Output messages belong to LLM spans only.
        EXPECT_EQ(span_attribute(span, "llm.output_messages.0.message.role").is_null(), std::string(c.kind) != "LLM");
    }
}

// Hidden text is replaced by a marker under the same key, so a reader can still tell that a
// message was there. Tool calls are treated differently: with outputs hidden, their rows disappear
// altogether.
TEST(SemanticAttributes, RedactInputsAndOutputsButNotRolesOrCounts) {
    ScopedConfig config(
        telemetry_settings({"openinference", "otel_genai"}, {{"hide_inputs", true}, {"hide_outputs", true}}));
    const std::vector<ToolCall> calls = {{"call_1", "get_weather", R"({"city":"Paris"})"}};
    const json span = finish("LLM", "chat.completions", kChat, {{"prompt_tokens", 3}}, "secret answer", calls);
    for (const char* key :
         {"input.value", "llm.input_messages.0.message.content", "gen_ai.input.messages.1.content", "output.value",
          "llm.output_messages.0.message.content", "gen_ai.output.messages.0.content"})
        EXPECT_EQ(span_attribute(span, key), json({{"stringValue", "[REDACTED]"}})) << key;
    // Roles, the user id and token counts are still written in full, as they are not covered by
    // the two hide settings.
    EXPECT_EQ(span_attribute(span, "llm.input_messages.1.message.role"), json({{"stringValue", "user"}}));
    EXPECT_EQ(span_attribute(span, "llm.output_messages.0.message.role"), json({{"stringValue", "assistant"}}));
    EXPECT_EQ(span_attribute(span, "user.id"), json({{"stringValue", "u1"}}));
    EXPECT_EQ(span_attribute(span, "llm.token_count.prompt"), json({{"intValue", 3}}));
    // No key may mention a tool call, which covers the id, name and arguments rows at any index.
    for (const std::string& key : span_attribute_keys(span)) EXPECT_EQ(key.find("tool_call"), std::string::npos);
    // Searching the whole serialized span also catches text that ended up under an unexpected key.
    // "Paris" occurs in the tool arguments alone, so it shows whether those leaked.
    EXPECT_EQ(span.dump().find("secret answer"), std::string::npos);
    EXPECT_EQ(span.dump().find("Paris"), std::string::npos);
}

TEST(SemanticAttributes, AnAnswerOfToolCallsAloneShowsThemAsTheOutputValue) {
    ScopedConfig config(telemetry_settings({"openinference"}));
    // The second call has an empty id and empty arguments, to show how the two output forms treat
    // missing parts.
    const std::vector<ToolCall> calls = {{"call_1", "get_weather", R"({"city":"Paris"})"}, {"", "noop", ""}};
    const json span = finish("LLM", "chat.completions", kChat, json::object(), "", calls);
    // The output value is JSON stored as a string. Both sides are parsed before comparing, so
    // spacing and member order do not matter. Empty parts stay in this form as empty strings.
    EXPECT_EQ(json::parse(span_attribute(span, "output.value")["stringValue"].get<std::string>()),
              json::parse(R"([{"function":{"arguments":"{\"city\":\"Paris\"}","name":"get_weather"},"id":"call_1",
                             "type":"function"},{"function":{"arguments":"","name":"noop"},"id":"","type":"function"}])"));
    // The assistant message keeps its role row even though there is no text, while the content row
    // is left out instead of being written empty.
    EXPECT_FALSE(span_attribute(span, "llm.output_messages.0.message.role").is_null());
    EXPECT_TRUE(span_attribute(span, "llm.output_messages.0.message.content").is_null());
    const std::string prefix = "llm.output_messages.0.message.tool_calls.";
    EXPECT_EQ(span_attribute(span, prefix + "0.tool_call.id"), json({{"stringValue", "call_1"}}));
    // Arguments are passed on as the text the call carried, not as a nested object.
    EXPECT_EQ(span_attribute(span, prefix + "0.tool_call.function.arguments"),
              json({{"stringValue", R"({"city":"Paris"})"}}));
    EXPECT_EQ(span_attribute(span, prefix + "1.tool_call.function.name"), json({{"stringValue", "noop"}}));
    // In the separate rows an empty id or empty arguments yield no attribute, unlike in
    // output.value, where they remain as "".
    EXPECT_TRUE(span_attribute(span, prefix + "1.tool_call.id").is_null());
    EXPECT_TRUE(span_attribute(span, prefix + "1.tool_call.function.arguments").is_null());
}

// The token rows of a span: every "*_tokens" and "llm.token_count.*" attribute.
std::map<std::string, int> token_rows(const json& span) {
    std::map<std::string, int> rows;
    for (const json& attribute : span["attributes"]) {
        const std::string key = attribute["key"];
        // Both tests are needed: llm.token_count.prompt does not end in "_tokens", and
        // llm.usage.prompt_tokens does not begin with the other prefix. Each matching attribute is
        // expected to hold an intValue.
        if (key.ends_with("_tokens") || key.starts_with("llm.token_count."))
            rows[key] = attribute["value"]["intValue"].get<int>();
    }
    return rows;
}

TEST(SemanticAttributes, CountTokensFromTheUsage) {
    ScopedConfig config(telemetry_settings({"openinference", "otel_genai"}));
    using Rows = std::map<std::string, int>;
    // A total is derived when both counts are usable, so a prompt count alone gives no total row.
    // A total in the usage wins over the sum: 10 and 5 with a total of 12 stay at 12, not 15. In
    // the case with 8.9 and "5", the prompt becomes 8 and, with no completion count left, no total
    // is written.
    const struct {
        json usage;
        const char* kind;
        // The complete set of expected rows, so unexpected ones fail too. The first prefix follows
        // the kind, such as embedding.usage or reranker.usage, while llm.token_count and
        // gen_ai.usage are the same for every kind here. There is no gen_ai row for the total.
        Rows rows;
    } cases[] = {
        {{{"prompt_tokens", 10}},
         "LLM",
         {{"llm.usage.prompt_tokens", 10}, {"llm.token_count.prompt", 10}, {"gen_ai.usage.input_tokens", 10}}},
        {{{"prompt_tokens", 10}, {"completion_tokens", 5}},
         "LLM",
         {{"llm.usage.prompt_tokens", 10},
          {"llm.usage.completion_tokens", 5},
          {"llm.usage.total_tokens", 15},
          {"llm.token_count.prompt", 10},
          {"llm.token_count.completion", 5},
          {"llm.token_count.total", 15},
          {"gen_ai.usage.input_tokens", 10},
          {"gen_ai.usage.output_tokens", 5}}},
        {{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 12}},
         "LLM",
         {{"llm.usage.prompt_tokens", 10},
          {"llm.usage.completion_tokens", 5},
          {"llm.usage.total_tokens", 12},
          {"llm.token_count.prompt", 10},
          {"llm.token_count.completion", 5},
          {"llm.token_count.total", 12},
          {"gen_ai.usage.input_tokens", 10},
          {"gen_ai.usage.output_tokens", 5}}},
        // A fraction is dropped; a count that is no number is absent.
        {{{"prompt_tokens", 8.9}, {"completion_tokens", "5"}},
         "LLM",
         {{"llm.usage.prompt_tokens", 8}, {"llm.token_count.prompt", 8}, {"gen_ai.usage.input_tokens", 8}}},
        {{{"prompt_tokens", 8}, {"total_tokens", 8}},
         "EMBEDDING",
         {{"embedding.usage.prompt_tokens", 8},
          {"embedding.usage.total_tokens", 8},
          {"llm.token_count.prompt", 8},
          {"llm.token_count.total", 8},
          {"gen_ai.usage.input_tokens", 8}}},
        {{{"prompt_tokens", 4}},
         "RERANKER",
         {{"reranker.usage.prompt_tokens", 4}, {"llm.token_count.prompt", 4}, {"gen_ai.usage.input_tokens", 4}}},
        {json::array({1}), "LLM", {}},
    };
    // The last case passes an array as the usage, which must yield no rows and must not throw.
    for (const auto& c : cases)
        EXPECT_EQ(token_rows(finish(c.kind, "op", {{"input", "i"}}, c.usage, "out")), c.rows) << c.usage << c.kind;
}

TEST(SemanticAttributes, TypeTheSpansOwnAttributesByTheirJsonValue) {
    // No vocabulary is selected, so the result holds just the attributes set by the test and can
    // be compared as a whole.
    ScopedConfig config(telemetry_settings(json::array()));
    // The letter prefixes fix the order, because the map sorts by key before the attributes are
    // set.
    const json span = finish("LLM", "completions", json::object(), json::object(), "", {},
                             {{"a.string", "s"},
                              {"b.bool", true},
                              {"c.int", -3},
                              {"d.unsigned", json(static_cast<uint64_t>(7))},
                              {"e.double", 0.5},
                              {"f.array", json::array({1, "x"})},
                              {"g.null", nullptr},
                              {"h.object", {{"k", "\u00e9"}}}});
    // Strings, booleans, integers and doubles keep a type of their own, and an unsigned value
    // shares intValue with signed ones. Arrays, objects and null are written as their JSON text in
    // a stringValue. The accented letter stays as UTF-8 in that text and is not turned into an
    // escape.
    EXPECT_EQ(span["attributes"], json::parse(R"([
        {"key":"a.string","value":{"stringValue":"s"}},
        {"key":"b.bool","value":{"boolValue":true}},
        {"key":"c.int","value":{"intValue":-3}},
        {"key":"d.unsigned","value":{"intValue":7}},
        {"key":"e.double","value":{"doubleValue":0.5}},
        {"key":"f.array","value":{"stringValue":"[1,\"x\"]"}},
        {"key":"g.null","value":{"stringValue":"null"}},
        {"key":"h.object","value":{"stringValue":"{\"k\":\"é\"}"}}])"));
}

TEST(SemanticAttributes, CutOutputsAtTheFinishAndTreatReasoningAsConfigured) {
    const std::string reasoning = "<thought>plan</thought>answer";
    {
        // The limit of 20 includes the marker: "... [TRUNCATED]" takes 15 characters, so 5
        // characters of the original text remain.
        ScopedConfig config(telemetry_settings({"openinference", "otel_genai"}, {{"max_attribute_length", 20}}));
        // The id has 30 characters and the arguments 51, so both are over the limit.
        const std::vector<ToolCall> calls = {
            {std::string(30, 'i'), "f", R"({"long":")" + std::string(40, 'x') + "\"}"}};
        const json span = finish("LLM", "chat.completions", kChat, json::object(), std::string(30, 'o'), calls);
        const std::string cut = "ooooo... [TRUNCATED]";
        EXPECT_EQ(span_attribute(span, "output.value"), json({{"stringValue", cut}}));
        EXPECT_EQ(span_attribute(span, "gen_ai.output.messages.0.content"), json({{"stringValue", cut}}));
        const std::string call = "llm.output_messages.0.message.tool_calls.0.tool_call.";
        // The id is cut like ordinary text, since nothing has to parse it.
        EXPECT_EQ(span_attribute(span, call + "id"), json({{"stringValue", "iiiii... [TRUNCATED]"}}));
        // Cutting the arguments in the middle would leave broken JSON, so they are replaced by a
        // small object that still parses. At 19 characters it fits the limit of 20.
        EXPECT_EQ(span_attribute(span, call + "function.arguments"), json({{"stringValue", R"({"_truncated":true})"}}));
    }
    {
        // Without hide_thinking the reasoning stays in the content, but its thought tags are
        // rewritten as think tags.
        ScopedConfig config(telemetry_settings({"openinference"}));
        const json span = finish("LLM", "chat.completions", kChat, json::object(), reasoning);
        EXPECT_EQ(span_attribute(span, "llm.output_messages.0.message.content"),
                  json({{"stringValue", "<think>plan</think>answer"}}));
    }
    {
        // With hide_thinking the whole block goes, tags and text, and what follows it is kept.
        ScopedConfig config(telemetry_settings({"openinference"}, {{"hide_thinking", true}}));
        const json span = finish("LLM", "chat.completions", kChat, json::object(), reasoning);
        EXPECT_EQ(span_attribute(span, "output.value"), json({{"stringValue", "answer"}}));
    }
}

}  // namespace
}  // namespace nimbo::telemetry
