/*
 * Gives the model facade its fallback behaviour for when no store, download service or sync
 * service stands behind it. Operations that would need one either throw a fixed refusal or answer
 * with an empty or idle document, so callers get a prompt result and nothing is changed. Name
 * lookup, pulling and registry search do real work, but only by combining virtual methods that a
 * derived class overrides. A pull, for instance, reads the record, then hands the transfer to
 * download_model with a wrapped progress callback.
 */
#include "server/models/model_manager.h"

#include <stdexcept>

#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/artifact_transfer.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/models/catalog/registry_documents.h"
#include "server/models/sync/sync_service.h"
#include "server/utils/log/log.h"

namespace nimbo {

models::ModelLookup ModelManager::look_up_requested(const std::string& name, bool allow_latest_tag) const {
    static const std::string kLatest = ":latest";
    std::string result = name;
    // The full name is tried first, so a model or alias that itself ends in ":latest" keeps its
    // name. The strict size comparison leaves a bare ":latest" (7 characters) alone, while
    // "m:latest" (8) becomes "m".
    if (allow_latest_tag && !model_exists(result) && !resolve_alias(result) && result.size() > kLatest.size() &&
        result.ends_with(kLatest))
        result.resize(result.size() - kLatest.size());
    // The alias is followed before the scoped key is derived, so the key belongs to the alias
    // target.
    models::ModelLookup lookup{.name = resolve_requested_name(result)};
    lookup.key = lookup.name.empty() ? lookup.name : resolve_model_name(lookup.name);
    // A facade that fails to find the record answers as one that has none.
    try {
        lookup.info = find_model_info(lookup.name);
    } catch (const std::exception&) {}
    return lookup;
}

// Until a download service exists a missing model fails at once, never waits.
void ModelManager::download_model(const ModelInfo& model, bool, const backends::DownloadProgressCallback&,
                                  const utils::CancelToken&) {
    throw std::runtime_error("Model '" + model.name +
                             "' is not downloaded, and no download service is available to fetch it");
}

// An unknown name throws from get_model_info before any transfer starts.
void ModelManager::pull_model(const std::string& name, const nlohmann::json&, const PullOptions& options) {
    const ModelInfo model = get_model_info(name);
    // Tells a stop asked for through the progress callback from a genuine failure, since both
    // leave download_model as exceptions. An override must therefore throw once a report is
    // answered false, or the pull returns as if it had succeeded.
    bool stopped = false;
    const backends::DownloadProgressCallback watched = [&](const models::DownloadProgress& report) {
        // Without a progress callback this stays false and the transfer continues.
        stopped = options.progress && !options.progress(report);
        return !stopped;
    };
    try {
        download_model(model, options.do_not_upgrade, watched, options.cancel);
    } catch (const std::exception&) {
        // Rethrows the original exception with its type intact; this includes a cancellation
        // through options.cancel that no progress answer caused.
        if (!stopped) throw;
        LOG_INFO("ModelManager") << "Download cancelled by client";
        throw models::TransferError("Download cancelled", true);
    }
}

// The lookup is made only for its exception, so an unknown name is reported as not found rather
// than as undeletable.
void ModelManager::delete_model(const std::string& name) {
    (void)get_model_info(name);
    throw std::runtime_error("Model files cannot be deleted: no model store is available");
}

void ModelManager::register_model_definition(const std::string&, const nlohmann::json&, const DefinitionOptions&) {
    throw std::runtime_error("Models cannot be registered: no model store is available");
}

void ModelManager::register_local_model(const std::string&, const nlohmann::json&, const std::string&, bool) {
    throw std::runtime_error("Models cannot be registered: no model store is available");
}

std::optional<std::string> ModelManager::validate_collection_definition(const std::string&,
                                                                        const nlohmann::json&) const {
    // The refusal is returned as the definition's problem, not thrown; an empty optional would
    // mean acceptance.
    return std::string("Collections cannot be registered: no model store is available");
}

bool ModelManager::set_alias(const std::string&, const std::string&, std::string&) {
    throw std::runtime_error("Aliases are not available");
}

nlohmann::json ModelManager::registry_documents() const { return models::registry_documents({}); }

nlohmann::json ModelManager::cleanup_orphaned_cache(bool dry_run) {
    return {{"orphaned_files", nlohmann::json::array()}, {"total_bytes", 0}, {"dry_run", dry_run}};
}

models::SyncEnqueueResult ModelManager::enqueue_sync(const std::vector<std::string>&, bool) {
    throw std::runtime_error("Models cannot be synchronized: no model store is available");
}

nlohmann::json ModelManager::sync_models(const std::vector<std::string>&, const models::SyncOptions&) {
    throw std::runtime_error("Models cannot be synchronized: no model store is available");
}

// The status a service reports before its first generation.
nlohmann::json ModelManager::sync_status(uint64_t) const {
    return {{"status", "idle"}, {"sync_id", 0}, {"completed_sync_id", 0}, {"already_in_progress", false}};
}

// Returns immediately, as enqueue_sync here throws and so never starts a generation to wait for.
nlohmann::json ModelManager::wait_for_sync(uint64_t sync_id) const { return sync_status(sync_id); }

bool ModelManager::auto_update_enabled(const ModelInfo& model) const {
    return models::SyncService::auto_update_enabled(model);
}

models::RegistryId ModelManager::registry_id_for(const ModelInfo& model) const {
    return models::parse_registry_id(model.registry_source);
}

models::RegistrySearchPage ModelManager::search_registry(const std::string& token, const std::string& query,
                                                         uint64_t limit, models::RegistrySearchFormat format) const {
    const models::RegistryId registry = models::parse_registry_id(token);
    // Built up front because a missing binder and a registry without search give the same refusal.
    const std::string refused = models::registry_display_name(registry) + " does not support model search";
    const models::ArtifactSourceBinder* binder = artifact_source_binder();
    if (!binder) throw std::runtime_error(refused);
    // The host is the token of the parsed registry, not the caller's text.
    const auto repository = binder->repository_for(
        models::ArtifactRef{.host = models::registry_token(registry), .revision = "main"}, models::SourcePlacement{});
    if (!repository->supports_search()) throw std::runtime_error(refused);
    return repository->search(query, limit, format);
}

}  // namespace nimbo
