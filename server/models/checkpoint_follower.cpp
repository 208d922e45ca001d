#include "server/models/checkpoint_follower.h"

#include <string>
#include <utility>
#include <vector>

#include "server/models/artifacts/artifact_store.h"
#include "server/models/store/store.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"

namespace nimbo::models {

namespace {

// How often the files are asked while the watch cannot vouch for them.
constexpr std::chrono::seconds kUnwatchedRecheck{1};

// The models whose flag the composition takes from the files their rows
// resolve to. The extra models directory has a watcher of its own, which
// composes the set again on any change, and its scan sets the paths itself.
bool follows_files(const ModelArtifactStore& artifacts, const ModelInfo& model) {
    if (backends::is_collection_recipe(model.recipe) || model.source == "extra_models_dir") return false;
    const backends::RecipeDef* def = backends::find_recipe_def(model.recipe);
    if (def && def->dynamic_models) return false;
    return download_policy_for(&artifacts, model) == DownloadPolicy::Store;
}

std::vector<std::string> required_paths(const ModelArtifactStore& artifacts, const StoreSnapshot& snapshot) {
    std::vector<std::string> paths;
    for (const auto& [key, model] : snapshot.models) {
        if (!follows_files(artifacts, model)) continue;
        const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
        for (const auto& [role, path] : model.resolved_paths)
            if (!ops.handles_checkpoint_role(role)) paths.push_back(path);
    }
    return paths;
}

}  // namespace

CheckpointFollower::CheckpointFollower(ModelStore& store, const ModelArtifactStore& artifacts,
                                       std::function<void()> changed)
    : store_(store), artifacts_(artifacts), changed_(std::move(changed)) {}

void CheckpointFollower::follow() {
    if (in_step(store_.snapshot()->generation)) return;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = check_locked();
    }
    if (changed && changed_) changed_();
}

bool CheckpointFollower::in_step(uint64_t generation) {
    return followed_.load(std::memory_order_acquire) == generation && watch_.exact() &&
           watch_.generation() == seen_.load(std::memory_order_acquire);
}

bool CheckpointFollower::check_locked() {
    const std::shared_ptr<const StoreSnapshot> snapshot = store_.snapshot();
    // Another reader may have checked meanwhile.
    if (in_step(snapshot->generation)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (followed_.load() == snapshot->generation && now - checked_at_ < kUnwatchedRecheck && !watch_.exact())
        return false;
    // The store refuses patches to a set that is not current; its next composition asks the files anyway.
    if (!snapshot->complete) return false;
    // Watched before the files are asked: a change after the check is reported.
    watch_.watch(required_paths(artifacts_, *snapshot));
    const uint64_t seen = watch_.generation();
    std::vector<std::pair<std::string, bool>> changes;
    for (const auto& [key, model] : snapshot->models) {
        if (!follows_files(artifacts_, model)) continue;
        // Resolved afresh, as a composition would: the record's paths were resolved from the files as they were.
        ModelInfo now_on_disk = model;
        artifacts_.resolve_model_paths(now_on_disk);
        const bool complete = artifacts_.complete(now_on_disk);
        if (complete != model.downloaded) changes.emplace_back(key, complete);
    }
    for (const auto& [key, downloaded] : changes)
        store_.patch_download(&artifacts_, key, downloaded, &snapshot->models.at(key));
    checked_at_ = now;
    seen_.store(seen, std::memory_order_release);
    // A patched set is published under a new generation, whose paths the next reader watches.
    followed_.store(changes.empty() ? snapshot->generation : 0, std::memory_order_release);
    return !changes.empty();
}

}  // namespace nimbo::models
