#pragma once
// Tool parameter schemas rewritten for llama-server before a chat completions
// or responses request is forwarded: very large length and count bounds
// ("minLength"/"maxLength" of 2000 or more, "minItems"/"maxItems" of 2001 or
// more) are dropped at any depth. Nothing else changes, and unexpected shapes
// are left alone.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends::llamacpp {

// The request with the schemas of its "tools" normalised (flat "parameters"
// and nested "function"."parameters" alike); any other request unchanged.
nlohmann::json normalize_tool_schemas(nlohmann::json request);

// True when normalize_tool_schemas would change the request: a bound to drop is there.
bool tool_schemas_need_normalizing(const nlohmann::json& request);

// A JSON number that is a whole number not below `bound`; texts, booleans and the rest are not.
bool is_whole_number_at_least(const nlohmann::json& value, uint64_t bound);

}  // namespace nimbo::backends::llamacpp
