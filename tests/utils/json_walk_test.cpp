// One string member read from a JSON text by the walk, as a parse and a lookup read it.

#include "server/utils/json_walk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nimbo::utils {
namespace {

// The reference answer. With exceptions off a malformed text parses to a discarded value, which is
// no object, so it gives nullopt just as a missing or non-string member does.
std::optional<std::string> parsed_string(const std::string& text, const std::string& name) {
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    // The parser keeps the last of repeated members, so "first" followed by 7 finds the number and
    // gives nullopt.
    const auto it = document.find(name);
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

TEST(TopLevelString, ReadsTheMemberAsAParseAndALookupDo) {
    // The explicit length keeps the bytes from the embedded NUL on, where the parser ends its
    // input. The damaged texts hold a good "model" before the fault, and 1e999 overflows a double,
    // so a reader that stopped at the member would differ from the parse.
    const std::string cases[] = {
        R"({"model":"tiny","stream":true})",
        R"( {"messages":[{"model":"inner"}],"model" : "outer"} )",
        R"({"model":"first","model":"last"})",
        R"({"model":"first","model":7})",
        R"({"model":7,"model":"last"})",
        R"({"model":null})",
        R"({"model":{"name":"x"}})",
        R"({"stream":true})",
        R"({})",
        R"({"mod\u0065l":"escaped name"})",
        R"({"model":"caf\u00e9 \"q\" \ud83d\ude00"})",
        "{\"model\":\"caf\xC3\xA9\"}",
        "\xEF\xBB\xBF{\"model\":\"marked\"}",
        std::string("{\"model\":\"nul after\"}\0junk", 27),
        R"({"model":"cut")",
        R"({"model":"tiny"} trailing)",
        R"({"model":"tiny",})",
        R"({"model":"bad \ud800 surrogate"})",
        "{\"model\":\"bad \xC0\xAF byte\"}",
        R"({"model":"tiny","n":1e999})",
        R"(["model","tiny"])",
        R"("model")",
        "",
    };
    for (const std::string& text : cases)
        EXPECT_EQ(top_level_string(text, "model"), parsed_string(text, "model")) << text;
}

}  // namespace
}  // namespace nimbo::utils
