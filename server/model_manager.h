#pragma once
// The model facade as the rest of the server asks it about model names and
// the model list. CatalogModelManager implements it; routes reach it through
// ServerContext::model_manager.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "nimbo/model_info.h"

namespace nimbo {

class ModelManager {
public:
    virtual ~ModelManager() = default;

    // True when the name (bare or scoped) resolves to a model of the current set.
    virtual bool model_exists(const std::string& name) const = 0;
    // The alias target, or nothing when the name is no alias.
    virtual std::optional<std::string> resolve_alias(const std::string& name) const = 0;
    // The alias target when the name is an alias, else the name itself.
    virtual std::string resolve_requested_name(const std::string& name) const = 0;
    // A copy of the model's record; throws "Model not found: " + name.
    virtual ModelInfo get_model_info(const std::string& name) const = 0;
    // Every model of the current set under its display name (each copy's name
    // replaced by it); a facade that lists nothing answers an empty map.
    virtual std::map<std::string, ModelInfo> get_models() const { return {}; }
    // The client-facing name of a model key: its bare name when it wins that
    // name, else the key.
    virtual std::string display_name(const std::string& key) const { return key; }
    // The scoped name the name index gives a bare name; unknown names unchanged.
    virtual std::string resolve_model_name(const std::string& name) const { return name; }
    // The load defaults of a GGUF architecture; {} when none.
    virtual nlohmann::json architecture_defaults(const std::string&) const { return nlohmann::json::object(); }
    // {"saved", "defaults", "resolved_with"}; a facade without saved options answers null.
    virtual nlohmann::json saved_options(const std::string&, const nlohmann::json&) const { return nullptr; }
    // Rises with every published model set.
    virtual uint64_t model_set_generation() const { return 0; }
    // The routing-helper models the current set's routing collections reference.
    virtual std::set<std::string> referenced_routing_helpers() const { return {}; }
};

}  // namespace nimbo
