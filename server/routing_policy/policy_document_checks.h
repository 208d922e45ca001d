#pragma once
// The checks the routing policy parse shares between its sections. Each
// refuses with std::invalid_argument whose message starts with the path of
// the member at fault.

#include <cstddef>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "server/routing_policy/route_policy.h"

namespace nimbo::policy_document {

[[noreturn]] void refuse(const std::string& message);

// "<path> must be an object"; then the first member, in key order, outside
// `allowed`: "<path> contains unknown key '<key>'".
void check_known_keys(const nlohmann::json& value, const std::set<std::string>& allowed, const std::string& path);
// "<path> is missing required key '<key>'".
const nlohmann::json& require_key(const nlohmann::json& object, const std::string& key, const std::string& path);
// require_key, then "<path>.<key> must be a non-empty string".
std::string require_string(const nlohmann::json& object, const std::string& key, const std::string& path);
// "" when absent, else require_string.
std::string read_optional_string(const nlohmann::json& object, const std::string& key, const std::string& path);
// "<path>[<index>]".
std::string indexed_path(const std::string& path, std::size_t index);
// The resolved name; "<path> references unknown component '<name>'" when none.
std::string resolve_component(const std::string& name, const RoutePolicyHooks& hooks, const std::string& path);
// "<path> references component '<name>' that is not declared in collection.components".
void check_declared_component(const std::string& resolved, const std::string& name,
                              const std::set<std::string>& components, const RoutePolicyHooks& hooks,
                              const std::string& path);
// True for a string of at least one character.
bool is_non_empty_string(const nlohmann::json& value);

}  // namespace nimbo::policy_document
