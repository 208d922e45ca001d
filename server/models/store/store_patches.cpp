// The patches of the model store: single models changed after a download, a
// saved options change or a deletion, without recomposing the set.

#include <algorithm>

#include "server/models/artifacts/artifact_store.h"
#include "server/models/artifacts/model_files.h"
#include "server/models/store/name_index.h"
#include "server/models/store/store.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/log/log.h"

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelStore";

bool is_collection(const ModelInfo& model) { return backends::is_collection_recipe(model.recipe); }

// The context window is cleared before the backend is asked, so a value read from earlier files
// cannot outlive them, and a model that is not downloaded stays at 0. Policy None returns first
// and keeps whatever the record holds.
void refresh_model_facts(ModelInfo& model, const ModelArtifactStore* artifacts) {
    if (download_policy_for(artifacts, model) == DownloadPolicy::None) return;
    model.max_context_window = 0;
    if (model.downloaded) backends::get_backend_ops(model.recipe).refresh_model_info(model, {});
}

// The patched copy and whether the store must be marked stale.
std::pair<ModelInfo, bool> patched_copy(const ModelArtifactStore* artifacts, const ModelInfo& stored, bool downloaded) {
    ModelInfo copy = stored;
    copy.downloaded = downloaded;
    if (!downloaded) {
        // Cleared here as well because refresh_model_facts returns early for policy None, which
        // would leave the old value in the copy.
        copy.max_context_window = 0;
        refresh_model_facts(copy, artifacts);
        compute_model_size(copy);
        return {std::move(copy), false};
    }
    copy.update_available = false;
    if (artifacts) artifacts->resolve_model_paths(copy);
    // Facts and size are skipped on this path: the true in the pair makes patch_download
    // invalidate the whole set.
    if (backends::get_backend_ops(copy.recipe).owns_model_store()) return {std::move(copy), true};
    refresh_model_facts(copy, artifacts);
    compute_model_size(copy);
    return {std::move(copy), false};
}

}  // namespace

// Only reports the changes and leaves applying them to the caller. The state of the named model
// comes from the argument, not from the map, so the answer is the same before and after its entry
// is patched. Example: a collection of A and B is stored as not downloaded and B is downloaded;
// the call for A with true yields the pair (collection, true).
std::vector<std::pair<std::string, bool>> collection_download_changes(const std::map<std::string, ModelInfo>& models,
                                                                      const std::string& name, bool downloaded) {
    std::vector<std::pair<std::string, bool>> changes;
    for (const auto& [key, model] : models) {
        if (!is_collection(model)) continue;
        if (std::find(model.components.begin(), model.components.end(), name) == model.components.end()) continue;
        bool all = true;
        for (const std::string& component : model.components) {
            if (component == name) {
                all = all && downloaded;
                continue;
            }
            // A component without an entry counts as not downloaded, so its collection cannot
            // become complete.
            const auto it = models.find(component);
            all = all && it != models.end() && it->second.downloaded;
        }
        if (all != model.downloaded) changes.emplace_back(key, all);
    }
    return changes;
}

// A query that may also write: a model recorded as downloaded whose files turn out to be
// incomplete is patched to not downloaded before false is returned.
bool ModelStore::is_downloaded(const ModelArtifactStore* artifacts, const std::string& name) {
    const auto snap = read();
    const auto it = snap->names.scoped_by_name.find(name);
    // An absent or empty index entry falls back to the name as given, so a name that is already a
    // key of the model map still works.
    const std::string resolved = it == snap->names.scoped_by_name.end() || it->second.empty() ? name : it->second;
    const auto model = snap->models.find(resolved);
    // A record that says not downloaded is believed without looking at the files; only a positive
    // record is verified below.
    if (model == snap->models.end() || !model->second.downloaded) return false;
    // The backend keeps its own files, or (a cloud provider's model) there are none.
    if (download_policy_for(artifacts, model->second) != DownloadPolicy::Store) return true;
    if (artifacts && artifacts->complete(model->second)) return true;
    // Without a store the recipe's own rule decides, as when the set was
    // composed: a local model whose files are all in place.
    if (!artifacts && backends::get_backend_ops(model->second.recipe).is_model_downloaded(model->second, {})) {
        return true;
    }
    // No expected record is passed, so the patch applies whatever the registry source. It also
    // updates the collections that contain this model.
    patch_download(artifacts, resolved, false, nullptr);
    return false;
}

// Works in two phases: the new record is built from a snapshot, then applied through a Write. The
// set can change in between, so the second phase looks the entry up again and repeats the source
// check.
void ModelStore::patch_download(const ModelArtifactStore* artifacts, const std::string& name, bool downloaded,
                                const ModelInfo* expected) {
    const auto snap = current_.load();
    if (!snap->complete) return;
    const auto stored = snap->models.find(name);
    if (stored == snap->models.end()) {
        LOG_WARNING(kTag) << "'" << name << "' not found in cache";
        return;
    }
    // The source matters only for files kept in the artifact store. If the record now names
    // another registry source than the expected one, the patch is dropped, as it describes a
    // different model's files.
    const bool check_source = expected && download_policy_for(artifacts, *expected) == DownloadPolicy::Store;
    if (check_source && stored->second.registry_source != expected->registry_source) return;

    // Built before the Write is opened, so path resolution and backend calls are not part of it.
    auto [copy, invalidate_after] = patched_copy(artifacts, stored->second, downloaded);
    const std::string main_path = copy.resolved_paths.count("main") ? copy.resolved_paths.at("main") : "";

    Write write(*this);
    if (is_current_) {
        auto& models = write.models();
        const auto entry = models.find(name);
        const bool found = entry != models.end();
        if (found && !(check_source && entry->second.registry_source != expected->registry_source)) {
            // The copy stems from the earlier snapshot, so the live options are carried over;
            // otherwise options saved in the meantime would be lost.
            copy.recipe_options = entry->second.recipe_options;
            entry->second = std::move(copy);
        }
        // A model missing from the live set counts as not downloaded for its collections, even
        // when the caller passed true. The changes are gathered before the loop alters entries.
        for (const auto& [collection, state] : collection_download_changes(models, name, found && downloaded)) {
            auto it = models.find(collection);
            if (it == models.end() || it->second.downloaded == state) continue;
            it->second.downloaded = state;
            LOG_INFO(kTag) << "Collection '" << collection << "' downloaded=" << (state ? 1 : 0) << " (dependent on "
                           << name << ")";
        }
        if (invalidate_after) {
            write.invalidate();
            LOG_INFO(kTag) << "Invalidated model cache after download for '" << name
                           << "' (backend rebuilds its model list)";
        } else {
            LOG_INFO(kTag) << "Updated '" << name << "' downloaded=" << (downloaded ? 1 : 0)
                           << ", resolved_path=" << main_path;
        }
    }
    write.commit();
}

// Edits the map it is handed and opens no Write, so publishing the change is up to the caller. Of
// the record only the name and the options are used.
void ModelStore::patch_options(std::map<std::string, ModelInfo>& models, const ModelInfo& record) {
    const auto it = models.find(record.name);
    if (it == models.end()) {
        LOG_WARNING(kTag) << "'" << record.name << "' not found in cache";
        return;
    }
    it->second.recipe_options = record.recipe_options;
}

void ModelStore::patch_removed(const std::string& name) {
    Write write(*this);
    if (is_current_) {
        auto& models = write.models();
        if (const auto it = models.find(name); it != models.end()) {
            // A user-scoped or locally uploaded model leaves the set altogether. Others stay
            // listed and merely lose their downloaded mark.
            const auto scoped = parse_scoped_name(name);
            if ((scoped && scoped->first == NameScope::User) || it->second.source == "local_upload") {
                models.erase(it);
                LOG_INFO(kTag) << "Removed '" << name << "' from cache";
            } else {
                it->second.downloaded = false;
                LOG_INFO(kTag) << "Marked '" << name << "' as not downloaded";
            }
        }
    }
    write.commit();
}

}  // namespace nimbo::models
