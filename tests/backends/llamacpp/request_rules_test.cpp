// The request rules of llama.cpp children: the facts a walk reads of a
// request text are those a parse and lookups read, and the rules change a
// request exactly where applying them changes it, as the rules always did.

#include "server/backends/llamacpp/request_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/tool_schemas.h"
#include "server/utils/json/json_file.h"
#include "tests/support/damaged_json.h"

namespace {

using namespace nimbo::backends::llamacpp;
using nlohmann::json;

// The reference answer, taken from a full parse. The parse is told not to throw, so broken text
// gives a discarded value, which is not an object and leads to default facts. For a repeated key
// the parser keeps the last value: "tools":[] followed by "tools":{} counts as no array. The two
// token limits count as present even when they are null.
RequestTextFacts parsed_facts(const std::string& text) {
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) return {};
    const auto model = parsed.find("model");
    const auto tools = parsed.find("tools");
    return {.object = true,
            .model = model != parsed.end() && model->is_string() ? model->get<std::string>() : "",
            .max_completion_tokens = parsed.contains("max_completion_tokens"),
            .max_tokens = parsed.contains("max_tokens"),
            .tools_array = tools != parsed.end() && tools->is_array()};
}

// Compares field by field, so a failure names the fact that differs and prints the text that
// caused it.
void expect_facts(const std::string& text) {
    const RequestTextFacts read = read_request_text_facts(text);
    const RequestTextFacts parsed = parsed_facts(text);
    EXPECT_EQ(read.object, parsed.object) << text;
    EXPECT_EQ(read.model, parsed.model) << text;
    EXPECT_EQ(read.max_completion_tokens, parsed.max_completion_tokens) << text;
    EXPECT_EQ(read.max_tokens, parsed.max_tokens) << text;
    EXPECT_EQ(read.tools_array, parsed.tools_array) << text;
}

// The inner "model" key inside a message must not be taken for the request's own, and the escapes
// in the content must not upset the walk.
const std::string kChat =
    R"({"model":"tiny","messages":[{"role":"user","content":"caf\u00e9 \"q\"","model":"inner"}],)"
    R"("max_completion_tokens":4,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],"n":1.5e3})";

TEST(RequestTextFacts, ReadAsAParseAndLookupsReadThem) {
    // Besides plain requests these hold repeated keys in both orders, keys spelt with escapes, a
    // byte order mark, and texts the parser rejects, such as a number too large for a double or a
    // lone surrogate. The text with the NUL needs its length of 37 (32 characters, the NUL and
    // "junk"), or the string would end at the NUL, where the parser stops reading.
    const std::string cases[] = {
        kChat,
        R"( {"max_tokens" : null , "max_completion_tokens":{"a":[1]},"tools":null} )",
        R"({"tools":[],"tools":{}})",
        R"({"tools":{},"tools":[1]})",
        R"({"model":"first","model":7})",
        R"({"model":7,"model":"last"})",
        R"({"mod\u0065l":"escaped","max_t\u006fkens":1,"t\u006fols":[]})",
        R"({"messages":[{"tools":[],"max_tokens":1}]})",
        R"({})",
        "\xEF\xBB\xBF{\"model\":\"marked\",\"tools\":[]}",
        std::string("{\"model\":\"nul after\",\"tools\":[]}\0junk", 37),
        R"({"model":"tiny","tools":[} )",
        R"({"model":"tiny"} trailing)",
        R"({"model":"tiny","n":1e999})",
        R"({"model":"bad \ud800 surrogate"})",
        "{\"model\":\"bad \xC0\xAF byte\"}",
        R"(["model","tiny"])",
        "",
    };
    for (const std::string& text : cases) expect_facts(text);
    // Since the expected facts come from a parse, damaged variants of the request can be checked
    // without writing down a result for each.
    for (const std::string& text : nimbo::testing::damaged_json({kChat}, "\"{}[],:\\ a0\x01\xC3")) expect_facts(text);
}

// Wraps a parameter schema as the only function tool of a request, in the nested shape that chat
// requests use.
json tool(const json& parameters) {
    return json::array({{{"type", "function"}, {"function", {{"name", "f"}, {"parameters", parameters}}}}});
}

// The rules as they were always applied: a copy of the request, max tokens
// first, then the tool schemas.
json old_rules(const json& request, RequestRules rules) {
    // Works on a copy, so the caller can compare the result with the untouched request. Both is
    // neither Tools nor MaxTokens, so it passes both conditions and runs both steps.
    json body = request;
    if (rules != RequestRules::Tools) body = nimbo::utils::with_normalized_max_tokens(body);
    if (rules != RequestRules::MaxTokens) body = normalize_tool_schemas(body);
    return body;
}

// The requests lie on both sides of each rule: limits just above and at 2000, both token keys
// together, a flat tool without the "function" wrapper, tools that are not objects, and bodies
// that are not objects at all. What should happen to each is worked out by old_rules.
TEST(RequestRules, ChangeARequestExactlyWhereTheyAlwaysChangedIt) {
    const json requests[] = {
        {{"model", "tiny"}, {"messages", json::array()}},
        {{"max_completion_tokens", 4}},
        {{"max_completion_tokens", 4}, {"max_tokens", 3}},
        {{"max_completion_tokens", nullptr}},
        {{"max_tokens", 3}},
        {{"tools", tool({{"type", "string"}, {"maxLength", 3000}})}},
        {{"tools", tool({{"type", "string"}, {"maxLength", 10}})}},
        {{"tools", tool({{"properties", {{"q", {{"maxItems", 2001}}}}}})}},
        {{"tools", tool({{"properties", {{"q", {{"maxItems", 2000}}}}}})}},
        {{"tools", {{{"name", "flat"}, {"parameters", {{"minLength", 2000.0}}}}}}},
        {{"tools", {1, "x", nullptr}}},
        {{"tools", "none"}},
        {{"tools", tool({{"maxLength", 3000}})}, {"max_completion_tokens", 4}},
        json::array({1}),
        json("text"),
    };
    for (const json& request : requests) {
        for (const RequestRules rules : {RequestRules::Tools, RequestRules::MaxTokens, RequestRules::Both}) {
            SCOPED_TRACE(request.dump() + " rules " + std::to_string(static_cast<int>(rules)));
            const json expected = old_rules(request, rules);
            // The prediction must hold in both directions: true without a change fails just as
            // false with one does. JSON numbers compare by value, so turning 2000.0 into 2000
            // would not count as a change.
            EXPECT_EQ(request_rules_change(request, rules), expected != request);
            // The rules are applied in place, so each round needs a fresh copy; otherwise the next
            // rule would start from an already changed request.
            json applied = request;
            apply_request_rules(applied, rules);
            EXPECT_EQ(applied, expected);
        }
        // This check takes no rule argument, so it runs once per request, outside the inner loop.
        EXPECT_EQ(tool_schemas_need_normalizing(request), normalize_tool_schemas(request) != request) << request.dump();
    }
}

}  // namespace
