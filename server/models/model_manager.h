#pragma once
// The model facade as the rest of the server asks it about model names and
// the model list. CatalogModelManager implements it; routes reach it through
// ServerContext::model_manager.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/model_registry/model_registry.h"
#include "server/models/artifacts/model_files.h"
#include "server/models/store/model_match.h"
#include "server/models/sync/update_scan.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/model_info.h"
#include "server/utils/http/http_client.h"

namespace nimbo {

namespace models {
struct SyncEnqueueResult;
struct SyncOptions;
class ArtifactSourceBinder;
}  // namespace models

// How a pull of a model runs.
struct PullOptions {
    bool do_not_upgrade = false;                    // a model already on disk is not refreshed
    backends::DownloadProgressCallback progress{};  // answering false stops the pull
    utils::CancelToken cancel{};
    bool is_admin = false;  // the definition may carry backend arguments
};

// Whether one checkpoint role of a model is on disk.
struct CheckpointStatus {
    std::string type{};  // the role
    bool present = false;
    bool required = true;
    std::string registry{};  // registry text of the source; empty for local files
    std::string path{};      // absolute; meaningful only when present
    bool operator==(const CheckpointStatus&) const = default;
};

// What a name held of registration before a pull registered it: whether it
// had a user_models.json row, and its saved options then ({} for none).
struct RegistrationBefore {
    std::string name{};
    bool had_row = true;
    nlohmann::json saved_options = nlohmann::json::object();
};

// How register_model_definition treats a definition.
struct DefinitionOptions {
    bool allow_without_checkpoint = false;  // a new registration may lack a checkpoint
    bool replace_existing = false;          // a "user." definition replaces the registered one
    bool is_admin = false;                  // backend arguments may be set
};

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
    // The model's record, shared rather than copied where the set allows it,
    // or null when model_exists says no.
    virtual std::shared_ptr<const ModelInfo> find_model_info(const std::string& name) const {
        return model_exists(name) ? std::make_shared<const ModelInfo>(get_model_info(name)) : nullptr;
    }
    // Every model of the current set under its display name (each copy's name
    // replaced by it); a facade that lists nothing answers an empty map.
    virtual std::map<std::string, ModelInfo> get_models() const { return {}; }
    // The client-facing name of a model key: its bare name when it wins that
    // name, else the key.
    virtual std::string display_name(const std::string& key) const { return key; }
    // The scoped name the name index gives a bare name; unknown names unchanged.
    virtual std::string resolve_model_name(const std::string& name) const { return name; }
    // A request's model name read once, as model_exists, resolve_alias,
    // resolve_requested_name, resolve_model_name and find_model_info read it
    // (models::ModelLookup); `allow_latest_tag` drops a ":latest" that names
    // no model and no alias. The model set's own facade reads all of it from
    // one snapshot.
    virtual models::ModelLookup look_up_requested(const std::string& name, bool allow_latest_tag) const;
    // The load defaults of a GGUF architecture; {} when none.
    virtual nlohmann::json architecture_defaults(const std::string&) const { return nlohmann::json::object(); }
    // {"saved", "defaults", "resolved_with"}; a facade without saved options answers null.
    virtual nlohmann::json saved_options(const std::string&, const nlohmann::json&) const { return nullptr; }
    // Trimmed, then alias, then without ":latest"; nothing when no model matches.
    virtual std::optional<models::ModelMatch> find_model(const std::string&) const { return std::nullopt; }
    // get_models restricted to the models whose downloaded flag is set.
    virtual std::map<std::string, ModelInfo> get_downloaded_models() const { return {}; }
    // One entry per model of the map, then one per alias (not itself a key)
    // whose target is in the map; the pointers point into the map.
    virtual std::vector<std::pair<std::string, const ModelInfo*>> list_entries_with_aliases(
        const std::map<std::string, ModelInfo>& models) const {
        std::vector<std::pair<std::string, const ModelInfo*>> entries;
        for (const auto& [name, model] : models) entries.emplace_back(name, &model);
        return entries;
    }
    // Why the record's options cannot be used, when an option the model's
    // recipe_options.json entry holds, with a value of a wrong type, is still
    // among them: a sentence naming the file, the model and the option; empty
    // otherwise.
    virtual std::string saved_options_problem(const ModelInfo&) const { return {}; }
    // Why the set left the model out on this system, or refused its
    // user_models.json row; empty when it did neither.
    virtual std::string filter_reason(const std::string&) const { return {}; }
    // The current set's models under their scoped names ("builtin.", "extra."
    // or "user." and the bare name), in byte order of those names; a facade
    // without scopes answers get_models.
    virtual std::map<std::string, ModelInfo> get_scoped_models() const { return get_models(); }
    // True when the user's model definitions (user_models.json) hold a row for
    // the name, bare or as "user." + name.
    virtual bool is_user_model(const std::string&) const { return false; }
    // One entry per checkpoint role in role order; never fails for one role.
    virtual std::vector<CheckpointStatus> checkpoint_statuses(const ModelInfo&) const { return {}; }
    // The model's local files; throws "Model not found: " + name.
    virtual std::vector<models::ModelFileEntry> model_files(const std::string& name) const {
        return models::list_model_files(get_model_info(name));
    }
    // Merges into the saved options entry (null members remove options).
    virtual nlohmann::json update_saved_options(const std::string&, const nlohmann::json&) {
        throw std::runtime_error("Saved options are not available");
    }
    // Replaces the saved options entry; without permission the stored backend
    // arguments must stay as they are.
    virtual nlohmann::json write_saved_model_options_entry(const std::string&, const nlohmann::json&, bool) {
        throw std::runtime_error("Saved options are not available");
    }
    // Rises with every published model set.
    virtual uint64_t model_set_generation() const { return 0; }
    // The generation of the set get_models answers now: a stale set is
    // recomposed first, and a model whose checkpoint files went or came back
    // is patched. 0 for a facade without a model store, whose lists
    // must then be asked for every time.
    virtual uint64_t current_model_set_generation() const { return 0; }
    // The routing-helper models the current set's routing collections reference.
    virtual std::set<std::string> referenced_routing_helpers() const { return {}; }

    // --- Aliases and model sources -------------------------------------------
    // Alias to target, in byte order of the alias; a facade without aliases has none.
    virtual std::map<std::string, std::string> list_aliases() const { return {}; }
    // Rises with every alias change; while it and the model set's generation
    // stay, the aliases resolve as they did. Read without a lock.
    virtual uint64_t alias_generation() const { return 0; }
    // Binds the alias (replacing an earlier target). False, with the refusal in
    // `error`, for an empty, self, cyclic or too deep binding; a binding that
    // cannot be saved throws with the reason. A facade without aliases throws.
    virtual bool set_alias(const std::string& alias, const std::string& target, std::string& error);
    // False when no such alias exists; a removal that cannot be saved throws.
    virtual bool remove_alias(const std::string&) { return false; }
    // {"registries", "catalogs", "source_tokens", "local_origin_tokens", "pull_source_values"}.
    virtual nlohmann::json registry_documents() const;

    // --- Files ---------------------------------------------------------------
    // Who fetches the model's files; a facade without a model store: the store.
    virtual DownloadPolicy download_policy_for(const ModelInfo&) const { return DownloadPolicy::Store; }
    // The downloaded flag checked against the files on disk; a facade that
    // knows no files has none missing.
    virtual bool is_model_downloaded(const std::string&) { return true; }
    // Downloads the model's files (do_not_upgrade keeps cached ones); failures
    // and cancellation throw. Without a download service it fails at once with
    // "Model '<name>' is not downloaded, and no download service is available to fetch it".
    virtual void download_model(const ModelInfo& model, bool do_not_upgrade,
                                const backends::DownloadProgressCallback& progress, const utils::CancelToken& cancel);
    // Makes a model of the set available: downloads what is missing, or (without
    // do_not_upgrade) what has a newer version, calling progress as it goes; a
    // progress callback that answers false stops it with "Download cancelled".
    // `definition` may define a new model and `is_admin` lets it carry backend
    // arguments; a facade without an ingest takes neither and downloads the
    // model's files through download_model.
    virtual void pull_model(const std::string& name, const nlohmann::json& definition, const PullOptions& options);
    // Deletes the model's files and forgets a user registration; a "user."
    // row whose checkpoint the set never offers is only forgotten. Throws
    // "Model not found: <name>" for no model, and the reason when it refuses.
    // A facade without a model store refuses every model.
    virtual void delete_model(const std::string& name);
    // Throws the refusal delete_model meets before it touches anything (files
    // the user manages), so that a delete refused anyway unloads nothing.
    virtual void check_deletable(const std::string&) const {}

    // --- Registration (a facade without an ingest refuses each) --------------
    // Registers (or with replace_existing replaces) a user model or collection
    // from the definition without downloading anything.
    virtual void register_model_definition(const std::string& name, const nlohmann::json& definition,
                                           const DefinitionOptions& options);
    // What `name` holds of registration now, for take_back_registration; a
    // facade without an ingest has nothing to take back.
    virtual RegistrationBefore registration_before(const std::string& name) const { return {.name = name}; }
    // After a pull that failed: a row the name gained since `before` goes,
    // with the options saved since (files already downloaded stay). Nothing
    // when the row was there before.
    virtual void take_back_registration(const RegistrationBefore&) {}
    // Writes the model's user_models.json row with the given source.
    virtual void register_local_model(const std::string& name, const nlohmann::json& definition,
                                      const std::string& source, bool is_admin);
    // The first problem of a collection definition; nothing when it is acceptable.
    virtual std::optional<std::string> validate_collection_definition(const std::string& name,
                                                                      const nlohmann::json& definition) const;
    // {"orphaned_files", "total_bytes", "dry_run"}: the files a model made of
    // several repositories left in another repository's cache folder, removed
    // unless dry_run. A facade without a model store finds none.
    virtual nlohmann::json cleanup_orphaned_cache(bool dry_run);
    // The directory where downloaded models are cached.
    virtual std::string models_cache_dir() const { return {}; }

    // --- Registries ----------------------------------------------------------
    // The registry the model's files come from: its registry_source, else the
    // configured choice, else Hugging Face; ModelInfo{} gives the default source.
    virtual models::RegistryId registry_id_for(const ModelInfo& model) const;
    // What repository inspection and registry searches reach repositories
    // through; null for a facade without registries.
    virtual const models::ArtifactSourceBinder* artifact_source_binder() const { return nullptr; }
    // Searches the registry the token names (limit clamped to 1..50). Throws
    // std::invalid_argument for an unknown token or a refused query, "<display
    // name> does not support model search" when the registry cannot search,
    // and the registry's and the network's failures unchanged.
    models::RegistrySearchPage search_registry(const std::string& token, const std::string& query, uint64_t limit,
                                               models::RegistrySearchFormat format) const;

    // Marks the model set stale; true also forgets the registry choices.
    virtual void invalidate_cache(bool) {}
    // The recipes whose every model the host filter hides, in byte order.
    virtual std::set<std::string> unavailable_recipe_names() const { return {}; }
    // A cloud provider's discovered models: counted, dropped, or listed
    // again (the count of the new listing; 0 when discovery fails).
    virtual size_t count_cloud_models(const std::string&) const { return 0; }
    virtual size_t evict_cloud_models(const std::string&) { return 0; }
    virtual size_t refresh_cloud_models(const std::string&) { return 0; }

    // --- Update checks and sync (the sync service's forwarders) --------------
    // A facade without a sync service checks nothing, syncs nothing and is idle.
    // One update check at a time; no names means every downloaded model.
    virtual models::UpdateScanResult check_updates(const std::vector<std::string>&) { return {}; }
    virtual models::SyncEnqueueResult enqueue_sync(const std::vector<std::string>& targets, bool attach_if_running);
    // The status of the generation that carried the request once it has
    // finished; a dry run checks at once and changes nothing.
    virtual nlohmann::json sync_models(const std::vector<std::string>& targets, const models::SyncOptions& options);
    // The status of a sync generation; 0 for the latest.
    virtual nlohmann::json sync_status(uint64_t sync_id) const;
    // The status of a generation enqueue_sync returned, once it has finished.
    virtual nlohmann::json wait_for_sync(uint64_t sync_id) const;
    virtual void wait_until_sync_idle() const {}
    // Asks the running generation to stop its transfers and checks.
    virtual void stop_sync() {}
    // The model's own auto_update, else the auto_update_models setting.
    virtual bool auto_update_enabled(const ModelInfo& model) const;
};

}  // namespace nimbo
