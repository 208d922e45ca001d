/*
 * Tells whether a request needs rewriting for llama-server, and rewrites it. One path scans raw
 * text for a few top-level facts; the other works on a parsed request, with `request_rules_change`
 * as the test and `apply_request_rules` as the change. Those two must cover the same rules, since
 * a rule known only to the second would never show in the test's answer.
 */
#include "server/backends/llamacpp/request_rules.h"

#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/tool_schemas.h"
#include "server/utils/json/json_file.h"
#include "server/utils/json/json_walk.h"

namespace nimbo::backends::llamacpp {

namespace {

using nlohmann::json;

class FactsWalk : utils::JsonWalk {
public:
    using JsonWalk::JsonWalk;

    RequestTextFacts read() {
        RequestTextFacts facts;
        if (!begin_document() || !at('{')) return {};
        const bool whole = object([&](std::string_view name) {
            if (name == "model") {
                // Cleared first so that a repeated member replaces the earlier one:
                // {"model":"a","model":1} ends with an empty name.
                facts.model.clear();
                if (!at('"')) return skip_value();
                ++p_;
                return string(&facts.model);
            }
            if (name == "max_completion_tokens") facts.max_completion_tokens = true;
            if (name == "max_tokens") facts.max_tokens = true;
            if (name == "tools") facts.tools_array = at('[');
            return skip_value();
        });
        // Facts found before a syntax error or trailing text are dropped, so a caller never sees a
        // half-read request.
        if (!whole || !end_of_document()) return {};
        facts.object = true;
        return facts;
    }
};

// Each test excludes the one value that lacks its rule, so `Both` passes the two of them.
bool has_max_tokens_rule(RequestRules rules) { return rules != RequestRules::Tools; }
bool has_tools_rule(RequestRules rules) { return rules != RequestRules::MaxTokens; }

}  // namespace

RequestTextFacts read_request_text_facts(std::string_view text) { return FactsWalk(text).read(); }

bool request_rules_change(const json& request, RequestRules rules) {
    if (!request.is_object()) return false;
    if (has_max_tokens_rule(rules) && request.contains("max_completion_tokens") && !request.contains("max_tokens"))
        return true;
    return has_tools_rule(rules) && tool_schemas_need_normalizing(request);
}

void apply_request_rules(json& request, RequestRules rules) {
    if (has_max_tokens_rule(rules)) utils::normalize_max_tokens(request);
    if (has_tools_rule(rules)) request = normalize_tool_schemas(std::move(request));
}

}  // namespace nimbo::backends::llamacpp
