#pragma once
// Builds a complete model set from the catalogs: collects every catalog's
// rows, gives each model its load options (its row's options with its saved
// entry over them) and its automatic-update flag, removes what this host
// cannot run, recomputes the downloaded flags and the facts read from local
// files, and compiles the routing policy of every router collection. The
// model store calls run whenever its set is stale.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/models/artifacts/registry_repository.h"
#include "server/models/store/host_fit_filter.h"
#include "server/models/store/store.h"
#include "server/recipes/model_info.h"

namespace nimbo::models {

class ArtifactFetchService;
class ModelArtifactStore;

// What a routing policy parser may ask about the models of the set.
struct RoutePolicyHooks {
    // The set's key for a name; an unknown name resolves to itself.
    std::function<std::string(const std::string& name)> resolve_name;
    // The facts of a model; nothing for an unknown name.
    std::function<std::optional<RoutingModelFacts>(const std::string& name)> facts;
};

// Parses a "collection.router" document {"recipe", "components", "version",
// "routing"}; throws with a message for an invalid one. The routing subsystem
// installs it; until then every router collection stays without a policy.
using RoutePolicyParser = std::function<std::shared_ptr<const CompiledRoutePolicy>(const nlohmann::json& document,
                                                                                   const RoutePolicyHooks& hooks)>;
void set_route_policy_parser(RoutePolicyParser parser);
// The installed parser; empty before the routing subsystem installs one.
RoutePolicyParser route_policy_parser();

// The model's options: its row options, then the saved document's entry
// under the key, later layers replacing earlier ones key by key.
RecipeOptions resolve_model_options(const ModelInfo& model, const nlohmann::json& row_options, const std::string& key,
                                    const nlohmann::json& saved);

struct ModelComposition {
    // Fills the row options map (model name to the row's "recipe_options")
    // and the catalog set with the catalogs to compose from.
    std::function<void(std::map<std::string, nlohmann::json>& row_options, CatalogSet& catalogs)> sources;
    // The saved options document; may be empty (nothing saved).
    std::function<nlohmann::json()> saved_options;
    // Replaces the host probe of the filter when set.
    HostProbe host_probe;
    ArtifactFetchService* ingest = nullptr;
    const ModelArtifactStore* artifact_store = nullptr;

    // Failures of the sources and of required catalogs propagate; a model
    // whose own facts cannot be worked out is dropped with a warning.
    CompositionResult run() const;
};

}  // namespace nimbo::models
