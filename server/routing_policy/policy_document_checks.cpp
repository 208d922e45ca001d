/*
 * Turns malformed members of a policy document into std::invalid_argument exceptions that carry
 * the member's path. The helpers build on one another: the optional read uses the required read,
 * which uses the key lookup, and each failure ends in a throw, so a caller may rely on what a
 * check has established once it returns. They keep no state; the component checks take their
 * behaviour from the caller's hooks.
 */
#include "server/routing_policy/policy_document_checks.h"

#include <stdexcept>

namespace nimbo::policy_document {

void refuse(const std::string& message) { throw std::invalid_argument(message); }

void check_known_keys(const nlohmann::json& value, const std::set<std::string>& allowed, const std::string& path) {
    if (!value.is_object()) refuse(path + " must be an object");
    for (const auto& [key, member] : value.items())
        if (allowed.count(key) == 0) refuse(path + " contains unknown key '" + key + "'");
}

// The reference points into `object`, which must outlive it and stay unmodified while it is used.
const nlohmann::json& require_key(const nlohmann::json& object, const std::string& key, const std::string& path) {
    const auto it = object.find(key);
    if (it == object.end()) refuse(path + " is missing required key '" + key + "'");
    return *it;
}

// The type is tested first because get_ref throws on a value that is not a string. A string of
// spaces counts as non-empty.
bool is_non_empty_string(const nlohmann::json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

std::string require_string(const nlohmann::json& object, const std::string& key, const std::string& path) {
    const nlohmann::json& value = require_key(object, key, path);
    if (!is_non_empty_string(value)) refuse(path + "." + key + " must be a non-empty string");
    return value.get<std::string>();
}

// A present but empty string is refused, so a returned "" can only mean that the key is absent.
std::string read_optional_string(const nlohmann::json& object, const std::string& key, const std::string& path) {
    return object.contains(key) ? require_string(object, key, path) : std::string();
}

std::string indexed_path(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

std::string resolve_component(const std::string& name, const RoutePolicyHooks& hooks, const std::string& path) {
    // Without a resolve_name hook the name stands for itself. A hook that gives an empty name is
    // treated like one that finds nothing.
    const std::optional<std::string> resolved = hooks.resolve_name ? hooks.resolve_name(name) : name;
    if (!resolved || resolved->empty()) refuse(path + " references unknown component '" + name + "'");
    return *resolved;
}

void check_declared_component(const std::string& resolved, const std::string& name,
                              const std::set<std::string>& components, const RoutePolicyHooks& hooks,
                              const std::string& path) {
    // Membership goes by the resolved name, and the message quotes the written one. When the hooks
    // do not require declared components, every name passes.
    if (hooks.require_declared_components && components.count(resolved) == 0)
        refuse(path + " references component '" + name + "' that is not declared in collection.components");
}

}  // namespace nimbo::policy_document
