#pragma once
// An Anthropic Messages request as an OpenAI-style chat completions request,
// for local models. The conversion never refuses: what it cannot carry over
// is dropped with a warning; keys it does not know are dropped silently.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/services/gateway_conversion/conversion_warnings.h"

namespace nimbo {

struct ServerContext;

// The chat request of the bound Messages body: always "model" (resolved, a
// trailing ":latest" dropped; ctx may be null), "messages" and "stream", the
// other members only when the body gives something to carry over. A member
// read as text or boolean that holds another JSON type throws the JSON
// library's type error.
nlohmann::json anthropic_to_chat_request(const ServerContext* ctx, const nlohmann::json& body,
                                         ConversionWarnings& warnings);

// A string as it is, or the texts of an array's text blocks joined with "\n";
// the field name is quoted in the warnings.
std::string text_blocks_to_string(const nlohmann::json& value, const std::string& field, ConversionWarnings& warnings);

// The text of a tool_result's content: a string, an object as compact JSON,
// or the texts of an array's text blocks joined with "\n".
std::string tool_result_content_to_string(const nlohmann::json& value, ConversionWarnings& warnings);

}  // namespace nimbo
