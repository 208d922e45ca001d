#pragma once
// The rules a request for llama-server goes through before it is sent: a chat
// request's "max_completion_tokens" also as "max_tokens", and the bounds its
// grammar cannot hold dropped from tool schemas (tool_schemas.h). A request
// that no rule changes goes on as the text it came as; one that a rule
// changes is written again once.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends::llamacpp {

// What the rules and the stream's relay read of a request text, found by one
// walk over it without a value built (utils::JsonWalk): the top-level members
// as a parse and a lookup find them, the last of a repeated member winning.
struct RequestTextFacts {
    bool object = false;  // the text is a JSON object as the parser reads it; all else is unset when not
    std::string model;    // "model" when it is a string, else empty
    bool max_completion_tokens = false;
    bool max_tokens = false;
    bool tools_array = false;  // "tools" is an array
};
RequestTextFacts read_request_text_facts(std::string_view text);

// Which rules apply to a request on its way to the child.
enum class RequestRules {
    Tools,      // responses
    MaxTokens,  // completions
    Both,       // chat completions
};

// True when a rule would change the request.
bool request_rules_change(const nlohmann::json& request, RequestRules rules);
// Applies the rules to the request in place.
void apply_request_rules(nlohmann::json& request, RequestRules rules);

}  // namespace nimbo::backends::llamacpp
