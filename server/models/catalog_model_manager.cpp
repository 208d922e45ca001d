#include "server/models/catalog_model_manager.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "server/config/runtime_config.h"
#include "server/gguf/gguf_reader.h"
#include "server/model_registry/model_registry.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/models/catalog/catalog_set.h"
#include "server/models/catalog/configured_catalog.h"
#include "server/models/catalog/json_catalog.h"
#include "server/models/catalog/registry_documents.h"
#include "server/models/catalog/scan_catalog.h"
#include "server/models/checkpoint_follower.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/models/directory_watcher.h"
#include "server/models/store/alias_manager.h"
#include "server/models/store/name_index.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/service_errors.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace nimbo {
namespace {

constexpr const char* kTag = "ModelManager";
// How long a delete waits for the model's downloads to stop.
constexpr std::chrono::seconds kDownloadStopWait{10};

std::string or_default(const std::string& value, std::string (*fallback)()) {
    return value.empty() ? fallback() : value;
}

std::string resource_path(const std::string& resources_dir, const std::string& name) {
    if (!resources_dir.empty()) return resources_dir + "/" + name;
    return utils::get_resource_path("resources/" + name);
}

json load_architecture_defaults(const std::string& path) {
    try {
        return utils::load_json_file(path);
    } catch (const std::exception& e) {
        LOG_WARNING(kTag) << "Could not load architecture_defaults.json: " << e.what();
        return json::object();
    }
}

bool starts_with_user(const std::string& name) { return name.rfind("user.", 0) == 0; }

// The files of a claimed model the scan must leave out.
json orphan_json(const models::OrphanedFile& file) {
    return {{"belongs_to", file.belongs_to},
            {"model", file.model},
            {"path", file.path},
            {"size", file.size},
            {"type", file.role}};
}

}  // namespace

json load_server_models(const std::string& path) {
    try {
        return utils::load_json_file(path);
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << "Failed to load server_models.json: " << e.what();
        LOG_ERROR(kTag) << "This is a critical file required for the application to run.";
        LOG_ERROR(kTag) << "Executable directory: " << utils::get_executable_dir();
        throw std::runtime_error("Failed to load server_models.json");
    }
}

json strip_pinned_option(const models::RecipeOptions& options) {
    json out = options.to_json();
    out.erase("pinned");
    return out;
}

CatalogModelManager::CatalogModelManager(ModelManagerOptions options)
    : options_(std::move(options)),
      extra_models_dir_(options_.extra_models_dir),
      aliases_(or_default(options_.cache_dir, utils::get_cache_dir)),
      user_catalog_(load_server_models(resource_path(options_.resources_dir, "server_models.json")),
                    or_default(options_.config_dir, utils::get_config_dir) + "/user_models.json"),
      recipe_options_(or_default(options_.config_dir, utils::get_config_dir) + "/recipe_options.json"),
      cloud_providers_(options_.cloud_providers),
      fetch_clock_(std::make_shared<models::CatalogFetchClock>()),
      store_(std::make_unique<models::ModelStore>([this] { return compose(); }, &aliases_)),
      artifact_store_(options_.artifact_store) {
    if (!options_.gguf_facts_file.empty()) backends::llamacpp::keep_gguf_metadata_in(options_.gguf_facts_file);
    binder_.download_policy = [this](const ModelInfo& model) { return download_policy_for(model); };
    binder_.default_registry = [this] {
        return options_.default_model_source ? options_.default_model_source() : std::string();
    };
    if (!artifact_store_) {
        artifact_store_ = std::make_shared<models::ModelArtifactStore>(
            [dir = options_.models_dir] { return dir.empty() ? utils::get_hf_cache_dir() : dir; },
            [this](const ModelInfo& model, const std::string& role) { return binder_.bind(model, role); },
            [this] { return extra_models_dir(); });
    }
    composition_.sources = [this](std::map<std::string, json>& row_options, models::CatalogSet& set) {
        build_catalog_set(row_options, set);
    };
    composition_.saved_options = [this] { return recipe_options_.all(); };
    composition_.host_probe = options_.host_availability;
    composition_.artifact_store = artifact_store_.get();
    models::IngestDeps ingest_deps;
    ingest_deps.store = artifact_store_.get();
    ingest_deps.resolve_registry = [this]() -> std::optional<models::RegistryId> {
        const std::string source = options_.default_model_source ? options_.default_model_source() : std::string();
        if (source.empty() || !models::is_registry_source(source)) return std::nullopt;
        return models::parse_registry_id(source);
    };
    ingest_deps.is_auto_source = [this] { return options_.source_is_auto && options_.source_is_auto(); };
    ingest_deps.user_catalog = &user_catalog_;
    ingest_deps.models = store_.get();
    ingest_deps.notifier = &notifier_;
    ingest_deps.save_options = [this](ModelInfo& record, bool is_admin) { save_model_options(record, is_admin); };
    ingest_deps.binder = &binder_;
    ingest_ = std::make_unique<models::ModelIngest>(std::move(ingest_deps));
    composition_.ingest = ingest_.get();
    cloud_rows_ = std::make_unique<models::CloudRows>(store_.get(), [this](const std::string& provider) {
        return discover_provider_models(cloud_providers_, provider);
    });

    architecture_defaults_ =
        load_architecture_defaults(resource_path(options_.resources_dir, "architecture_defaults.json"));
    const auto documents = user_catalog_.snapshot();
    recipe_options_.migrate([&documents](const std::string& bare) {
        return documents.builtin && documents.builtin->is_object() && documents.builtin->contains(bare);
    });
    if (!extra_models_dir_.empty()) {
        LOG_INFO(kTag) << "Extra models directory set to: " << extra_models_dir_;
        std::lock_guard lock(watcher_mutex_);
        start_watcher_locked(extra_models_dir_);
    }

    models::SyncServiceHooks hooks;
    hooks.check_updates = [this](const std::vector<std::string>& targets) { return scan_for_updates(targets); };
    hooks.sync_model = [this](const std::string& name, const json& options, bool do_not_upgrade,
                              const models::DownloadProgressCallback& progress, const utils::CancelToken& cancel) {
        ingest_->pull({.name = name,
                       .definition = options,
                       .do_not_upgrade = do_not_upgrade,
                       .progress = progress,
                       .cancel = cancel,
                       .is_admin = true});
    };
    hooks.store = store_.get();
    sync_ = std::make_unique<models::SyncService>(std::move(hooks));
    follower_ = std::make_unique<models::CheckpointFollower>(
        *store_, *artifact_store_, [this] { notifier_.publish_models_changed(store_->generation()); });
}

models::CompositionResult CatalogModelManager::compose() const {
    models::CompositionResult result = composition_.run();
    if (!options_.gguf_facts_file.empty()) backends::llamacpp::save_gguf_metadata();
    return result;
}

CatalogModelManager::~CatalogModelManager() {
    // A running generation finishes under cancellation while the scan's
    // cancel hook can still reach the service, then the worker goes.
    sync_->request_cancel();
    sync_->wait_until_idle();
    sync_.reset();
    {
        std::lock_guard lock(watcher_mutex_);
        watcher_.reset();
    }
    cloud_rows_->release_lister();
}

// --- Name lookups ---------------------------------------------------------

void CatalogModelManager::follow_files() const { follower_->follow(); }

bool CatalogModelManager::model_exists(const std::string& name) const { return store_->contains(name); }

std::optional<std::string> CatalogModelManager::resolve_alias(const std::string& name) const {
    return aliases_.resolve_alias(name);
}

std::string CatalogModelManager::resolve_requested_name(const std::string& name) const {
    const auto match = store_->find_match(name);
    return match && match->via_alias ? match->resolved_name : name;
}

// A request's look-up of its model is not followed: a model whose file went
// fails at its load, and the doors that show the set follow the files.
models::ModelLookup CatalogModelManager::look_up_requested(const std::string& name, bool allow_latest_tag) const {
    return store_->look_up_requested(name, allow_latest_tag);
}

ModelInfo CatalogModelManager::get_model_info(const std::string& name) const {
    follow_files();
    return *store_->get(name);
}

std::shared_ptr<const ModelInfo> CatalogModelManager::find_model_info(const std::string& name) const {
    follow_files();
    return store_->contains(name) ? store_->get(name) : nullptr;
}

std::map<std::string, ModelInfo> CatalogModelManager::get_models() const {
    follow_files();
    return store_->list_models();
}

std::string CatalogModelManager::display_name(const std::string& key) const { return store_->display_name(key); }

std::string CatalogModelManager::resolve_model_name(const std::string& name) const {
    return store_->resolve_name(name);
}

std::optional<models::ModelMatch> CatalogModelManager::find_model(const std::string& name) const {
    follow_files();
    return store_->find_match(name);
}

std::map<std::string, ModelInfo> CatalogModelManager::get_downloaded_models() const {
    follow_files();
    return store_->list_downloaded_models();
}

std::string CatalogModelManager::filter_reason(const std::string& name) const {
    if (std::string reason = store_->filter_reason(name); !reason.empty() || store_->contains(name)) return reason;
    // A row the model set refused is not in it: the reason is in the row.
    const std::string problem = ingest_->unusable_row_problem(name);
    if (problem.empty()) return "";
    return "Its entry in user_models.json cannot be used: " + problem +
           ". Register the model again to replace the entry, or delete the model to remove it.";
}

std::map<std::string, ModelInfo> CatalogModelManager::get_scoped_models() const {
    follow_files();
    return store_->snapshot()->models;
}

bool CatalogModelManager::is_user_model(const std::string& name) const {
    const auto documents = user_catalog_.snapshot();
    if (!documents.user || !documents.user->is_object()) return false;
    return documents.user->contains(starts_with_user(name) ? name.substr(5) : name);
}

std::shared_ptr<const models::StoreSnapshot> CatalogModelManager::current_snapshot() const {
    follow_files();
    return store_->snapshot();
}

uint64_t CatalogModelManager::model_set_generation() const { return store_->generation(); }

uint64_t CatalogModelManager::current_model_set_generation() const {
    follow_files();
    return store_->snapshot()->generation;
}

std::set<std::string> CatalogModelManager::referenced_routing_helpers() const {
    return store_->snapshot()->routing_helpers;
}

std::set<std::string> CatalogModelManager::catalog_recipe_names() const { return store_->snapshot()->recipe_names; }

std::set<std::string> CatalogModelManager::unavailable_recipe_names() const {
    const std::shared_ptr<const models::StoreSnapshot> snapshot = store_->snapshot();
    std::set<std::string> hidden;
    if (snapshot->filter_reasons) {
        for (const auto& [name, model] : snapshot->filter_reasons->hidden_models) hidden.insert(model.recipe);
    }
    for (const auto& [name, model] : snapshot->models) hidden.erase(model.recipe);
    return hidden;
}

json CatalogModelManager::registry_documents() const {
    return models::registry_documents(store_->snapshot()->catalogs);
}

std::vector<std::pair<std::string, const ModelInfo*>> CatalogModelManager::list_entries_with_aliases(
    const std::map<std::string, ModelInfo>& models) const {
    std::vector<std::pair<std::string, const ModelInfo*>> entries;
    for (const auto& [key, model] : models) entries.emplace_back(key, &model);
    for (const auto& [alias, stored_target] : aliases_.get_all()) {
        if (models.count(alias)) continue;
        const std::string target = aliases_.resolve_alias(alias).value_or(stored_target);
        auto it = models.find(resolve_model_name(target));
        if (it == models.end()) it = models.find(target);
        if (it != models.end()) entries.emplace_back(alias, &it->second);
    }
    return entries;
}

bool CatalogModelManager::has_catalog_row(const std::string& name) const {
    const auto documents = user_catalog_.snapshot();
    return models::find_user_model_entry(documents, name) ||
           models::find_user_model_entry(documents, resolve_model_name(name));
}

json CatalogModelManager::architecture_defaults(const std::string& architecture) const {
    if (architecture.empty() || !architecture_defaults_.is_object()) return json::object();
    const auto it = architecture_defaults_.find(architecture);
    return it != architecture_defaults_.end() && it->is_object() ? *it : json::object();
}

// --- Update checks and sync ------------------------------------------------

models::UpdateScanResult CatalogModelManager::scan_for_updates(const std::vector<std::string>& targets) {
    models::UpdateScanContext context;
    context.artifact_store = artifact_store_.get();
    context.ensure_current = [this] { store_->ensure_current(); };
    context.snapshot = [this] { return store_->current_snapshot(); };
    context.binder = &binder_;
    context.cancel_requested = [this] { return sync_ && sync_->cancel_requested(); };
    context.apply_determination = [this](const models::ScanDetermination& determination,
                                         models::UpdateScanResult& result) {
        store_->apply_update_determination(determination, result);
    };
    return models::run_update_scan(context, targets);
}

models::UpdateScanResult CatalogModelManager::check_updates(const std::vector<std::string>& targets) {
    return sync_->check_updates(targets);
}

models::SyncEnqueueResult CatalogModelManager::enqueue_sync(const std::vector<std::string>& targets,
                                                            bool attach_if_running) {
    return sync_->enqueue(targets, attach_if_running);
}

json CatalogModelManager::sync_models(const std::vector<std::string>& targets, const models::SyncOptions& options) {
    return sync_->sync(targets, options);
}

json CatalogModelManager::sync_status(uint64_t sync_id) const { return sync_->status_for(sync_id); }

json CatalogModelManager::wait_for_sync(uint64_t sync_id) const { return sync_->wait_for(sync_id); }

void CatalogModelManager::wait_until_sync_idle() const { sync_->wait_until_idle(); }

void CatalogModelManager::stop_sync() { sync_->request_cancel(); }

// --- Aliases --------------------------------------------------------------

std::map<std::string, std::string> CatalogModelManager::list_aliases() const { return aliases_.get_all(); }

bool CatalogModelManager::set_alias(const std::string& alias, const std::string& target, std::string& error) {
    bool not_saved = false;
    if (aliases_.set_alias(alias, target, error, &not_saved)) return true;
    if (not_saved) throw std::runtime_error(error);
    return false;
}

bool CatalogModelManager::remove_alias(const std::string& alias) {
    std::string error;
    if (aliases_.remove_alias(alias, error)) return true;
    if (!error.empty()) throw std::runtime_error(error);
    return false;
}

// --- Files ------------------------------------------------------------------

bool CatalogModelManager::is_model_downloaded(const std::string& name) {
    return store_->is_downloaded(artifact_store_.get(), name);
}

DownloadPolicy CatalogModelManager::download_policy_for(const ModelInfo& model) const {
    return models::download_policy_for(artifact_store_.get(), model);
}

std::vector<CheckpointStatus> CatalogModelManager::checkpoint_statuses(const ModelInfo& model) const {
    std::vector<CheckpointStatus> statuses;
    const bool files_complete = !artifact_store_ || artifact_store_->complete(model);
    for (const auto& [role, checkpoint] : model.checkpoints) {
        CheckpointStatus status{.type = role};
        try {
            if (models::is_repo_checkpoint(checkpoint) && model.source.empty()) {
                status.registry =
                    model.registry_source.empty() ? models::hugging_face_registry().token : model.registry_source;
            }
            const std::string resolved = model.resolved_checkpoint_path(role);
            std::error_code error;
            if (!resolved.empty() && files_complete && std::filesystem::exists(utils::utf8_to_path(resolved), error)) {
                status.present = true;
                status.path = utils::path_to_utf8(std::filesystem::absolute(utils::utf8_to_path(resolved), error));
            }
        } catch (const std::exception& e) {
            LOG_DEBUG(kTag) << "Checkpoint '" << role << "' of " << model.name << " has no status: " << e.what();
        }
        statuses.push_back(std::move(status));
    }
    return statuses;
}

namespace {

void refuse_user_managed(const ModelInfo& record) {
    if (record.name.rfind("extra.", 0) == 0)
        throw UserManagedFilesException(
            "Cannot delete extra models via API. Models of the extra_models_dir setting are user-managed. Delete the "
            "file "
            "directly from: " +
            record.checkpoint("main"));
}

}  // namespace

void CatalogModelManager::check_deletable(const std::string& name) const {
    if (const auto record = find_model_info(name)) refuse_user_managed(*record);
}

void CatalogModelManager::delete_model(const std::string& name) {
    // The row names no file of the cache, so forgetting it is the whole delete.
    if (!store_->contains(name) && ingest_->holds_unusable_row(name)) {
        LOG_INFO(kTag) << "Deleting model: " << log::excerpt(name) << " (its row in " << user_catalog_.path()
                       << " is never offered: " << ingest_->unusable_row_problem(name) << ")";
        ingest_->forget_registered_model(name);
        return;
    }
    if (!store_->contains(name)) {
        if (const auto target = store_->alias_target(name))
            throw std::runtime_error(models::alias_delete_refusal(name, *target));
        if (const std::string reason = filter_reason(name); !reason.empty())
            throw std::runtime_error("Model '" + name + "' is not available on this system, so it cannot be deleted. " +
                                     reason);
    }
    const ModelInfo record = *store_->get(name);
    const std::string& key = record.name;
    LOG_INFO(kTag) << "Deleting model: " << key;
    LOG_INFO(kTag) << "Checkpoint: " << record.checkpoint("main");
    LOG_INFO(kTag) << "Recipe: " << record.recipe;
    const bool router_collection = backends::is_router_recipe(record.recipe);
    refuse_user_managed(record);
    if (!artifact_store_) throw std::runtime_error("Model files cannot be deleted: no model store is available");
    // A download left running would write the files again, or retry their
    // writes for minutes, holding up every later pull of the repository.
    if (!ingest_->stop_fetches(key, kDownloadStopWait))
        throw models::ModelDownloadBusyError("A download of '" + key + "' is still running; try the delete again");
    const models::ArtifactDeletion deletion = artifact_store_->delete_artifacts(record, *store_->current_snapshot());
    if (deletion.outside_managed_cache && !starts_with_user(key))
        throw UserManagedFilesException(
            "Cannot delete a registered model outside its managed cache. External files are user-managed; remove "
            "them manually.");
    if (deletion.cleaned_partial_download) LOG_INFO(kTag) << "Cleaned up an interrupted download of " << key;
    ingest_->forget_registered_model(key);
    store_->patch_removed(key);
    if (router_collection) notify_models_changed();
}

void CatalogModelManager::download_model(const ModelInfo& model, bool do_not_upgrade,
                                         const backends::DownloadProgressCallback& progress,
                                         const utils::CancelToken& cancel) {
    if (options_.source_is_auto && options_.source_is_auto() && download_policy_for(model) == DownloadPolicy::Store) {
        ingest_->pull({.name = model.name,
                       .do_not_upgrade = do_not_upgrade,
                       .progress = progress,
                       .cancel = cancel,
                       .is_admin = true});
        return;
    }
    ingest_->fetch_model(model, do_not_upgrade, progress, cancel);
}

void CatalogModelManager::pull_model(const std::string& name, const json& definition, const PullOptions& options) {
    ingest_->pull({.name = name,
                   .definition = definition,
                   .do_not_upgrade = options.do_not_upgrade,
                   .progress = options.progress,
                   .cancel = options.cancel,
                   .is_admin = options.is_admin});
}

void CatalogModelManager::register_model_definition(const std::string& name, const json& definition,
                                                    const DefinitionOptions& options) {
    ingest_->pull({.name = name,
                   .definition = definition,
                   .do_not_upgrade = true,
                   .register_only = true,
                   .allow_without_checkpoint = options.allow_without_checkpoint,
                   .replace_existing = options.replace_existing,
                   .is_admin = options.is_admin});
}

void CatalogModelManager::register_local_model(const std::string& name, const json& definition,
                                               const std::string& source, bool is_admin) {
    ingest_->register_local_model(name, definition, source, is_admin);
}

RegistrationBefore CatalogModelManager::registration_before(const std::string& name) const {
    return {.name = name,
            .had_row = ingest_->has_user_model_entry(name),
            .saved_options = recipe_options_.get(models::saved_options_key(name))};
}

void CatalogModelManager::take_back_registration(const RegistrationBefore& before) {
    if (before.had_row || !ingest_->has_user_model_entry(before.name)) return;
    LOG_INFO(kTag) << "The pull of " << before.name << " failed; taking back its registration";
    ingest_->forget_registered_model(before.name);
    const std::string key = models::saved_options_key(before.name);
    std::lock_guard lock(options_mutex_);
    if (recipe_options_.get(key) != before.saved_options) recipe_options_.replace(key, before.saved_options);
}

std::optional<std::string> CatalogModelManager::validate_collection_definition(const std::string& name,
                                                                               const json& definition) const {
    return ingest_->validate_collection_definition(name, definition);
}

std::string CatalogModelManager::models_cache_dir() const { return artifact_store_->models_dir_text(); }

models::RegistryId CatalogModelManager::registry_id_for(const ModelInfo& model) const {
    return ingest_->registry_id_for(model);
}

json CatalogModelManager::cleanup_orphaned_cache(bool dry_run) {
    const auto snapshot = store_->snapshot();
    models::OrphanReport report;
    if (artifact_store_) report = artifact_store_->cleanup_orphaned_cache(*snapshot, dry_run);
    json files = json::array();
    for (const models::OrphanedFile& file : report.files) files.push_back(orphan_json(file));
    LOG_INFO(kTag) << "Cache cleanup: found " << report.files.size() << " orphaned file(s), "
                   << (report.total_bytes >> 20) << " MB" << (dry_run ? " (dry run)" : " (deleted)");
    return {{"orphaned_files", std::move(files)}, {"total_bytes", report.total_bytes}, {"dry_run", dry_run}};
}

// --- Model set maintenance --------------------------------------------------

void CatalogModelManager::invalidate_cache(bool clear_choices) {
    if (!clear_choices) {
        store_->invalidate();
        return;
    }
    models::ModelStore::Write write(*store_);
    for (auto& [name, model] : write.models()) model.registry_choice.clear();
    write.invalidate();
    write.commit();
}

void CatalogModelManager::reload_catalogs() {
    fetch_clock_->clear();
    store_->invalidate();
    notify_models_changed();
}

void CatalogModelManager::start_watcher_locked(const std::string& directory) {
    watcher_ = std::make_unique<models::DirectoryWatcher>(directory);
    watcher_->set_callback([this] {
        LOG_DEBUG(kTag) << "Extra models directory changed, invalidating cache";
        store_->invalidate();
        notify_models_changed();
    });
    watcher_->start();
}

void CatalogModelManager::set_extra_models_dir(const std::string& directory) {
    {
        std::lock_guard lock(watcher_mutex_);
        {
            std::lock_guard dir_lock(dir_mutex_);
            extra_models_dir_ = directory;
        }
        // Joins the old watcher's thread; its callback reads the directory
        // under dir_mutex_ only, which is free here.
        watcher_.reset();
        if (!directory.empty()) {
            LOG_INFO(kTag) << "Extra models directory set to: " << directory;
            start_watcher_locked(directory);
        }
    }
    fetch_clock_->clear();
    store_->invalidate();
    notify_models_changed();
}

std::string CatalogModelManager::extra_models_dir() const {
    std::lock_guard lock(dir_mutex_);
    return extra_models_dir_;
}

void CatalogModelManager::notify_models_changed() {
    store_->ensure_current();
    notifier_.publish_models_changed(store_->generation());
}

void CatalogModelManager::subscribe_models_changed(models::ChangeNotifier::ModelsChangedListener listener) {
    notifier_.set_models_changed_listener(std::move(listener));
}

void CatalogModelManager::subscribe_model_updated(models::ChangeNotifier::ModelUpdatedListener listener) {
    notifier_.set_model_updated_listener(std::move(listener));
}

size_t CatalogModelManager::count_cloud_models(const std::string& provider) const {
    return cloud_rows_->count(provider);
}

size_t CatalogModelManager::evict_cloud_models(const std::string& provider) { return cloud_rows_->evict(provider); }

size_t CatalogModelManager::refresh_cloud_models(const std::string& provider) {
    if (!cloud_providers_) return 0;
    return cloud_rows_->refresh(provider);
}

// --- Catalog dependencies -----------------------------------------------------

void CatalogModelManager::build_catalog_set(std::map<std::string, json>& row_options, models::CatalogSet& set) const {
    const models::CatalogDeps deps = make_catalog_deps(row_options);
    set.replace_all(models::product_catalogs(deps));
    for (const auto& catalog : options_.extra_catalogs) set.add_or_replace(catalog);
}

void CatalogModelManager::carry_over(ModelInfo& record) const {
    const auto previous = store_->find(record.name);
    if (!previous) return;
    // An update check's finding outlives a recomposition of the set until the
    // model is downloaded again (which clears it) or changes what it reads.
    if (previous->update_available && previous->downloaded && previous->recipe == record.recipe &&
        previous->checkpoints == record.checkpoints)
        record.update_available = true;
    if (previous->registry_choice.empty() || previous->registry_choice != record.registry_source) return;
    if (previous->recipe != record.recipe || previous->checkpoints != record.checkpoints) return;
    record.registry_source = previous->registry_source;
    record.registry_choice = previous->registry_choice;
}

void CatalogModelManager::select_auto_source(ModelInfo& record, const std::string& chosen,
                                             const std::string& alternative) const {
    if (!record.source.empty() || !record.registry_source.empty()) return;
    if (!models::is_repo_checkpoint(record.checkpoint("main"))) return;
    if (!backends::is_collection_recipe(record.recipe) && download_policy_for(record) != DownloadPolicy::Store) return;
    if (const auto previous = store_->find(record.name); previous && previous->registry_choice == "auto" &&
                                                         previous->recipe == record.recipe &&
                                                         previous->checkpoints == record.checkpoints) {
        record.registry_source = previous->registry_source;
        record.registry_choice = previous->registry_choice;
        return;
    }
    record.registry_source = chosen;
    // Collection manifests come with the model ingest; until then only the
    // files of ordinary models can show which registry holds a model.
    if (backends::is_collection_recipe(record.recipe) || !artifact_store_) return;
    ModelInfo copy = record;
    copy.registry_source = alternative;
    artifact_store_->resolve_model_paths(record);
    if (artifact_store_->complete(record)) return;
    artifact_store_->resolve_model_paths(copy);
    if (artifact_store_->complete(copy)) record.registry_source = alternative;
}

models::CatalogDeps CatalogModelManager::make_catalog_deps(std::map<std::string, json>& row_options) const {
    models::CatalogDeps deps;
    models::RowParseOptions& rows = deps.row_options;
    rows.device_of_recipe = [](const std::string& recipe) {
        const backends::RecipeDef* def = backends::find_recipe_def(recipe);
        return def ? def->device_type : DEVICE_NONE;
    };
    rows.check_labels = [](ModelInfo& record) {
        const std::string problem = backends::validate_model_labels(record.labels, record.recipe);
        if (!problem.empty()) return models::model_error_message(record.name, problem);
        backends::add_recipe_labels(record.labels, record.recipe);
        return std::string();
    };
    rows.expand_collection = [this](ModelInfo& record) {
        carry_over(record);
        ingest_->apply_collection_manifest(record);
    };
    rows.resolve = [this](ModelInfo& record) {
        carry_over(record);
        if (artifact_store_) artifact_store_->resolve_model_paths(record);
    };
    rows.collect_recipe_options = [&row_options](const std::string& name, const json& value) {
        row_options[name] = value;
    };

    const bool automatic = options_.source_is_auto && options_.source_is_auto();
    const std::string chosen =
        options_.default_model_source ? options_.default_model_source() : models::hugging_face_registry().token;
    if (automatic) {
        const std::string alternative = chosen == "huggingface" ? "modelscope" : "huggingface";
        deps.builtin_row_hook = [this, chosen, alternative](ModelInfo& record) {
            select_auto_source(record, chosen, alternative);
        };
    }
    deps.user_file = user_catalog_.path();
    deps.documents = [this, default_source = automatic ? std::string() : chosen] {
        return documents_with_default_source(default_source);
    };
    deps.extra_rows = [this](const models::CatalogAccumulator& accumulator) { return scan_extra_models(accumulator); };

    if (options_.model_catalogs) {
        try {
            models::ModelCatalogsSetting parsed = models::parse_model_catalogs_setting(options_.model_catalogs());
            for (const std::string& error : parsed.errors)
                LOG_ERROR(kTag) << "Ignoring a configured catalog: " << error;
            deps.configured = std::move(parsed.entries);
        } catch (const std::exception& e) {
            LOG_ERROR(kTag) << "'model_catalogs' is not usable: " << e.what();
        }
    }
    deps.cache_dir = or_default(options_.cache_dir, utils::get_cache_dir);
    std::set<std::string> ids;
    for (const auto& entry : deps.configured) ids.insert(entry.id);
    models::prune_cached_bodies(deps.cache_dir, ids);
    deps.fetch_clock = fetch_clock_;
    const RuntimeConfig* config = RuntimeConfig::instance();
    deps.offline = config && config->offline();
    deps.discoverable_backends = [] {
        std::vector<std::string> names;
        for (const backends::RecipeDef* def : backends::recipe_defs())
            if (def->dynamic_models) names.push_back(def->name);
        return names;
    };
    deps.discover_models = [this](const std::string& recipe) {
        backends::BackendOpsContext context;
        context.artifact_store = artifact_store_.get();
        return backends::get_backend_ops(recipe).list_backend_models(context);
    };
    // The catalogs keep these past the composition; the registry outlives the manager.
    const CloudProviderRegistry* registry = cloud_providers_;
    deps.cloud_provider_names = [registry] { return cloud_provider_names(registry); };
    deps.provider_models = [registry](const std::string& provider) {
        return discover_provider_models(registry, provider);
    };
    return deps;
}

models::RegistryDocuments::Pin CatalogModelManager::documents_with_default_source(
    const std::string& default_source) const {
    models::RegistryDocuments::Pin pin = user_catalog_.snapshot();
    if (!pin.builtin || !pin.builtin->is_object()) return pin;
    auto adjusted = std::make_shared<json>(*pin.builtin);
    for (auto& [key, row] : adjusted->items()) {
        try {
            models::validate_model_sources(row, default_source);
        } catch (const std::exception& e) {
            LOG_ERROR(kTag) << "Cannot apply default source to built-in model '" << key << "': " << e.what();
        }
    }
    pin.builtin = std::move(adjusted);
    return pin;
}

std::vector<ModelInfo> CatalogModelManager::scan_extra_models(const models::CatalogAccumulator& accumulator) const {
    try {
        const std::string directory = extra_models_dir();
        std::set<fs::path> claimed;
        if (!directory.empty() && artifact_store_)
            for (const auto& [name, record] : accumulator.models) {
                ModelInfo copy = record;
                artifact_store_->find_extra_dir_model(copy, &claimed);
            }
        models::ScanCatalog scan(directory);
        std::vector<ModelInfo> found;
        for (auto& [name, model] : scan.enumerate(claimed)) found.push_back(std::move(model));
        return found;
    } catch (const std::exception& e) {
        LOG_ERROR(kTag) << "Extra model discovery failed; keeping registered models: " << e.what();
        return {};
    }
}

// --- Saved options ------------------------------------------------------------

json CatalogModelManager::row_recipe_options(const std::string& name) const {
    const auto documents = user_catalog_.snapshot();
    const bool user = starts_with_user(name);
    const auto& document = user ? documents.user : documents.builtin;
    const std::string key = user ? name.substr(5) : name;
    if (!document || !document->is_object()) return nullptr;
    const auto it = document->find(key);
    return it == document->end() ? json(nullptr) : models::parse_row_recipe_options(*it);
}

std::string CatalogModelManager::saved_options_problem(const ModelInfo& model) const {
    const std::string key = models::saved_options_key(model.name);
    const json entry = recipe_options_.all().value(key, json());
    std::string problem = entry.is_object() ? std::string() : models::saved_entry_problem(entry);
    // A value the caller's record replaced (a request mending it) is no longer in the way.
    for (auto it = entry.begin(); entry.is_object() && it != entry.end() && problem.empty(); ++it)
        if (model.recipe_options.get_given(it.key()) == *it) problem = models::option_type_problem(it.key(), *it);
    if (problem.empty()) return "";
    return "The saved options of '" + key + "' in recipe_options.json cannot be used: " + problem +
           ". Save the option again (POST /v1/models/{id}/options) or reset the model's options (DELETE).";
}

json CatalogModelManager::saved_options(const std::string& requested, const json& request) const {
    const std::string name = store_->resolve_name(requested);
    const std::string key = models::saved_options_key(name);
    const json saved = recipe_options_.get(key);
    json changed = saved;
    if (request.is_object())
        for (const auto& [option, value] : request.items()) {
            if (value.is_null())
                changed.erase(option);
            else
                changed[option] = value;
        }
    json answer = {{"saved", saved}, {"defaults", nullptr}, {"resolved_with", nullptr}};
    std::shared_ptr<const ModelInfo> record;
    try {
        record = store_->get(name);
    } catch (const std::exception&) {
        return answer;
    }
    const json row = row_recipe_options(name);
    answer["defaults"] = models::resolve_model_options(*record, row, "", json::object()).to_json();
    try {
        answer["resolved_with"] = models::resolve_model_options(*record, row, key, {{key, changed}}).to_json();
    } catch (const std::exception&) {}
    return answer;
}

void CatalogModelManager::save_model_options(const ModelInfo& input, bool backend_args_allowed) {
    LOG_INFO(kTag) << "Saving options for model: " << input.name;
    const std::string key = models::saved_options_key(input.name);
    std::lock_guard lock(options_mutex_);
    json options = input.recipe_options.to_json();
    if (!backend_args_allowed) {
        const json requested_args = backends::select_backend_args(options);
        const json stored_args = backends::select_backend_args(recipe_options_.get_current(key));
        for (const auto& [option, value] : requested_args.items()) options.erase(option);
        for (const auto& [option, value] : stored_args.items()) options[option] = value;
    }
    const json stored = recipe_options_.replace(key, options);
    ModelInfo record = input;
    if (!backend_args_allowed)
        record.recipe_options =
            models::resolve_model_options(record, row_recipe_options(record.name), key, {{key, stored}});
    models::ModelStore::Write write(*store_);
    models::ModelStore::patch_options(write.models(), record);
    write.commit();
}

json CatalogModelManager::write_saved_model_options_entry(const std::string& name, const json& options,
                                                          bool backend_args_allowed) {
    return write_saved_model_options(name, options, {.merge = false, .backend_args_allowed = backend_args_allowed});
}

json CatalogModelManager::update_saved_options(const std::string& name, const json& options) {
    return write_saved_model_options(name, options, {.merge = true, .backend_args_allowed = true});
}

json CatalogModelManager::write_saved_model_options(const std::string& name, const json& request,
                                                    SavedOptionsWrite how) {
    const std::string resolved = store_->resolve_name(name);
    const std::string key = models::saved_options_key(resolved);
    LOG_INFO(kTag) << "Updating saved options for model: " << name;
    std::optional<ModelInfo> record;
    try {
        record = *store_->get(resolved);
    } catch (const std::exception&) {}
    std::lock_guard lock(options_mutex_);
    if (!how.backend_args_allowed &&
        backends::select_backend_args(request) != backends::select_backend_args(recipe_options_.get_current(key)))
        throw BackendArgsAuthorizationError("Admin authorization is required to change saved backend arguments");
    const json result = how.merge ? recipe_options_.apply_patch(key, request) : recipe_options_.replace(key, request);
    if (!record) {
        store_->invalidate();
        return result;
    }
    record->recipe_options = models::resolve_model_options(*record, row_recipe_options(resolved), key, {{key, result}});
    models::ModelStore::Write write(*store_);
    models::ModelStore::patch_options(write.models(), *record);
    write.commit();
    return result;
}

}  // namespace nimbo
