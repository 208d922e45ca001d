#pragma once
// The model manager: the one facade through which the server asks about
// models. It owns the aliases, the built-in and user catalog documents, the
// saved load options, the architecture defaults, the watcher of the extra
// models directory, the change notifier, the model store with its
// composition and the cloud rows, and wires them together with callbacks.
// Nothing is composed at construction; the first read composes the set.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/models/artifacts/artifact_store.h"
#include "server/models/catalog/catalog_locator.h"
#include "server/models/catalog/recipe_options_store.h"
#include "server/models/catalog/user_catalog_file.h"
#include "server/models/change_notifier.h"
#include "server/models/cloud/cloud_rows.h"
#include "server/models/ingest/ingest.h"
#include "server/models/model_manager.h"
#include "server/models/store/alias_manager.h"
#include "server/models/store/composition.h"
#include "server/models/store/store.h"
#include "server/models/sync/sync_service.h"
#include "server/service_errors.h"

namespace nimbo {

class CloudProviderRegistry;

namespace models {
class CheckpointFollower;
class DirectoryWatcher;
struct CatalogDeps;
}  // namespace models

struct ModelManagerOptions {
    // Empty: the process cache directory.
    std::string cache_dir{};
    std::string extra_models_dir{};
    CloudProviderRegistry* cloud_providers = nullptr;  // may be null
    // The default model source; for "auto" the monitor's current pick.
    std::function<std::string()> default_model_source{};
    // The value of the `model_catalogs` setting.
    std::function<nlohmann::json()> model_catalogs{};
    // Added after the product catalogs.
    std::vector<std::shared_ptr<models::ModelCatalog>> extra_catalogs{};
    // Empty: probe_backend_availability.
    models::HostProbe host_availability{};
    // True when `default_model_source` is "auto".
    std::function<bool()> source_is_auto{};
    // The monitor's resolved pick; may wait, and throws during shutdown.
    std::function<std::string()> resolved_model_source{};
    // Empty: the process configuration directory.
    std::string config_dir{};
    // Empty: the shipped resources ("resources/..." beside the executable).
    std::string resources_dir{};
    // Empty: the hub cache directory, read at every use (get_hf_cache_dir).
    std::string models_dir{};
    // Null: the store over the hub cache, with this manager's source binder
    // and extra models directory.
    std::shared_ptr<models::ModelArtifactStore> artifact_store{};
    // Where the facts of GGUF headers are kept across restarts, written after
    // each composition that read a header; empty: in memory only. The facts
    // are one process-wide cache, so one manager of a process sets it.
    std::string gguf_facts_file{};
};

class CatalogModelManager final : public ModelManager {
public:
    // Throws when "server_models.json" cannot be loaded (after logging why)
    // and when the user catalog or the saved options file does not parse.
    explicit CatalogModelManager(ModelManagerOptions options);
    ~CatalogModelManager() override;
    CatalogModelManager(const CatalogModelManager&) = delete;
    CatalogModelManager& operator=(const CatalogModelManager&) = delete;

    // --- Name lookups (a stale set is composed first) ----------------------
    // The reads that hand out model records, the set's generation among them,
    // first bring the downloaded flags in line with the checkpoint files
    // (models::CheckpointFollower).
    bool model_exists(const std::string& name) const override;
    std::optional<std::string> resolve_alias(const std::string& name) const override;
    std::string resolve_requested_name(const std::string& name) const override;
    models::ModelLookup look_up_requested(const std::string& name, bool allow_latest_tag) const override;
    ModelInfo get_model_info(const std::string& name) const override;
    // The record in the published set itself, which it keeps alive.
    std::shared_ptr<const ModelInfo> find_model_info(const std::string& name) const override;
    std::map<std::string, ModelInfo> get_models() const override;
    std::string display_name(const std::string& key) const override;
    // Through the name index only; the name when it has no entry.
    std::string resolve_model_name(const std::string& name) const override;
    // Trimmed, then alias, then without ":latest".
    std::optional<models::ModelMatch> find_model(const std::string& name) const override;
    std::map<std::string, ModelInfo> get_downloaded_models() const override;
    std::string filter_reason(const std::string& name) const override;
    std::string saved_options_problem(const ModelInfo& model) const override;
    std::map<std::string, ModelInfo> get_scoped_models() const override;
    bool is_user_model(const std::string& name) const override;
    std::shared_ptr<const models::StoreSnapshot> current_snapshot() const;
    uint64_t current_model_set_generation() const override;
    uint64_t model_set_generation() const override;
    std::set<std::string> referenced_routing_helpers() const override;
    std::set<std::string> catalog_recipe_names() const;
    std::set<std::string> unavailable_recipe_names() const override;
    nlohmann::json registry_documents() const override;
    // One entry per model, then one per alias (not itself a model) whose target resolves to one.
    std::vector<std::pair<std::string, const ModelInfo*>> list_entries_with_aliases(
        const std::map<std::string, ModelInfo>& models) const override;
    bool has_catalog_row(const std::string& name) const;
    // The load defaults of a GGUF architecture; {} when none.
    nlohmann::json architecture_defaults(const std::string& architecture) const override;

    // --- Aliases ------------------------------------------------------------
    std::map<std::string, std::string> list_aliases() const override;
    uint64_t alias_generation() const override { return aliases_.generation(); }
    bool set_alias(const std::string& alias, const std::string& target, std::string& error) override;
    bool remove_alias(const std::string& alias) override;

    // --- Files --------------------------------------------------------------
    bool is_model_downloaded(const std::string& name) override;
    DownloadPolicy download_policy_for(const ModelInfo& model) const override;
    // Present: the role's resolved path exists (and, with an artifact store,
    // the model's files are complete). Registry: the model's registry for a
    // repository checkpoint, empty for local files and directories.
    std::vector<CheckpointStatus> checkpoint_statuses(const ModelInfo& model) const override;
    // Deletes the model's files and forgets a user registration; throws with
    // the reason when it refuses.
    void delete_model(const std::string& name) override;
    void check_deletable(const std::string& name) const override;
    // Pulls through the ingest when the source is chosen automatically and
    // the store fetches the files, else fetches them.
    void download_model(const ModelInfo& model, bool do_not_upgrade, const backends::DownloadProgressCallback& progress,
                        const utils::CancelToken& cancel) override;
    void pull_model(const std::string& name, const nlohmann::json& definition, const PullOptions& options) override;
    void register_model_definition(const std::string& name, const nlohmann::json& definition,
                                   const DefinitionOptions& options) override;
    void register_local_model(const std::string& name, const nlohmann::json& definition, const std::string& source,
                              bool is_admin) override;
    RegistrationBefore registration_before(const std::string& name) const override;
    void take_back_registration(const RegistrationBefore& before) override;
    std::optional<std::string> validate_collection_definition(const std::string& name,
                                                              const nlohmann::json& definition) const override;
    std::string models_cache_dir() const override;
    models::RegistryId registry_id_for(const ModelInfo& model) const override;
    const models::ArtifactSourceBinder* artifact_source_binder() const override { return &binder_; }
    // {"orphaned_files", "total_bytes", "dry_run"}.
    nlohmann::json cleanup_orphaned_cache(bool dry_run) override;

    // --- Model set maintenance and events -----------------------------------
    // True also clears every registry choice, so automatic registries are chosen again.
    void invalidate_cache(bool clear_choices) override;
    void reload_catalogs();
    // Empty text for none; restarts the watcher and marks the set stale.
    void set_extra_models_dir(const std::string& directory);
    std::string extra_models_dir() const;
    void notify_models_changed();
    void subscribe_models_changed(models::ChangeNotifier::ModelsChangedListener listener);
    void subscribe_model_updated(models::ChangeNotifier::ModelUpdatedListener listener);
    size_t count_cloud_models(const std::string& provider) const override;
    size_t evict_cloud_models(const std::string& provider) override;
    size_t refresh_cloud_models(const std::string& provider) override;

    // --- Update checks and sync -----------------------------------------------
    // The update scan itself, with this manager's store, binder and artifact
    // store; the sync service's check hook. Callers go through check_updates.
    models::UpdateScanResult scan_for_updates(const std::vector<std::string>& targets);
    models::UpdateScanResult check_updates(const std::vector<std::string>& targets) override;
    models::SyncEnqueueResult enqueue_sync(const std::vector<std::string>& targets, bool attach_if_running) override;
    nlohmann::json sync_models(const std::vector<std::string>& targets, const models::SyncOptions& options) override;
    nlohmann::json sync_status(uint64_t sync_id) const override;
    nlohmann::json wait_for_sync(uint64_t sync_id) const override;
    void wait_until_sync_idle() const override;
    void stop_sync() override;

    // --- Saved options --------------------------------------------------------
    // The row's own recipe options, or null.
    nlohmann::json row_recipe_options(const std::string& name) const;
    // {"saved", "defaults", "resolved_with"}; the last two null for an unknown model.
    nlohmann::json saved_options(const std::string& name, const nlohmann::json& request) const override;
    // Replaces the saved entry; without permission the stored backend
    // arguments must stay as they are.
    nlohmann::json write_saved_model_options_entry(const std::string& name, const nlohmann::json& options,
                                                   bool backend_args_allowed) override;
    // Merges into the saved entry (null members remove options).
    nlohmann::json update_saved_options(const std::string& name, const nlohmann::json& options) override;
    // The save hook of pulls and registrations carrying options.
    void save_model_options(const ModelInfo& record, bool backend_args_allowed);

    // For tests and the composition.
    models::ModelStore& store() const { return *store_; }
    const models::ModelArtifactStore& artifact_store() const { return *artifact_store_; }
    const models::ArtifactSourceBinder& source_binder() const { return binder_; }
    models::RecipeOptionsStore& recipe_options_store() { return recipe_options_; }
    models::UserCatalogFile& user_catalog() { return user_catalog_; }
    models::ModelIngest& ingest() { return *ingest_; }

private:
    // One composition, then the GGUF facts file brought up to date.
    models::CompositionResult compose() const;
    void build_catalog_set(std::map<std::string, nlohmann::json>& row_options, models::CatalogSet& set) const;
    models::CatalogDeps make_catalog_deps(std::map<std::string, nlohmann::json>& row_options) const;
    std::vector<ModelInfo> scan_extra_models(const models::CatalogAccumulator& accumulator) const;
    // A copy of the built-in document whose rows name their registry: the
    // default source for a repository row that names none.
    models::RegistryDocuments::Pin documents_with_default_source(const std::string& default_source) const;
    void carry_over(ModelInfo& record) const;
    void select_auto_source(ModelInfo& record, const std::string& chosen, const std::string& alternative) const;
    void start_watcher_locked(const std::string& directory);
    // The downloaded flags brought in line with the checkpoint files (one poll while nothing changed).
    void follow_files() const;
    // How a write of saved options treats the entry it finds.
    struct SavedOptionsWrite {
        bool merge = false;                 // merges into the entry instead of replacing it
        bool backend_args_allowed = false;  // may change the stored backend arguments
    };
    nlohmann::json write_saved_model_options(const std::string& name, const nlohmann::json& options,
                                             SavedOptionsWrite how);

    ModelManagerOptions options_;
    mutable std::mutex dir_mutex_;  // guards extra_models_dir_; held only to read or write it
    std::string extra_models_dir_;
    models::AliasManager aliases_;
    models::UserCatalogFile user_catalog_;
    models::RecipeOptionsStore recipe_options_;
    nlohmann::json architecture_defaults_;
    CloudProviderRegistry* cloud_providers_;
    std::mutex watcher_mutex_;  // serialises replacing the watcher; its callback never takes it
    std::unique_ptr<models::DirectoryWatcher> watcher_;  // guarded by watcher_mutex_
    models::ChangeNotifier notifier_;
    std::mutex options_mutex_;  // a saved-options write and the store patch after it
    std::shared_ptr<models::CatalogFetchClock> fetch_clock_;
    std::unique_ptr<models::ModelStore> store_;
    models::ArtifactSourceBinder binder_;
    std::shared_ptr<models::ModelArtifactStore> artifact_store_;
    models::ModelComposition composition_;
    std::unique_ptr<models::CloudRows> cloud_rows_;
    std::unique_ptr<models::ModelIngest> ingest_;
    // Asked by every read that hands out models, so that each door shows the files as they are.
    std::unique_ptr<models::CheckpointFollower> follower_;
    // Last: its worker calls into the members above, so it stops before they go.
    std::unique_ptr<models::SyncService> sync_;
};

// The built-in catalog document; logs three error lines and throws
// "Failed to load server_models.json" when it cannot be read.
nlohmann::json load_server_models(const std::string& path);
// The options without "pinned".
nlohmann::json strip_pinned_option(const models::RecipeOptions& options);

}  // namespace nimbo
