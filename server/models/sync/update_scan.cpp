/*
 * Finds which downloaded models lag behind their registries by sorting the store's snapshot into
 * groups of one registry and repository each. run_update_scan takes a Scan through
 * collect_candidates, check_groups and determine, in that order, since each step reads the maps
 * the previous one filled. A model counts as checked only once its pending count has fallen to
 * zero, so a cancelled group leaves it undecided. The findings then go through the context's hook;
 * ModelStore::apply_update_determination takes the same two arguments, writes the flags and fills
 * the result lists.
 */
#include "server/models/sync/update_scan.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "server/config/runtime_config.h"
#include "server/model_registry/model_registry.h"
#include "server/model_registry/registry_errors.h"
#include "server/model_registry/registry_files.h"
#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/artifact_store.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/models/store/store.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/model_info.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::models {
namespace {

constexpr const char* kTag = "ModelManager";

// The models that read files from one repository of one registry, in the order they were added.
struct RepositoryGroup {
    std::string repository{};
    std::string token{};
    std::vector<std::string> models{};
};

// One model's copy of a group's repository in the cache.
struct LocalCopy {
    // The reference members point at values owned by check_group and the Scan, so a LocalCopy is
    // valid for one pass of the model loop and must not be stored.
    const std::string& name;
    const ModelInfo& model;
    bool is_main = false;         // the repository holds the model's main checkpoint
    const std::string& revision;  // the cached one
    const std::filesystem::path& dir;
};

// Falls back to the key itself when the index has no entry or an empty one, so a name without a
// mapping still identifies its model.
std::string name_or(const std::map<std::string, std::string>& index, const std::string& key) {
    const auto it = index.find(key);
    return it == index.end() || it->second.empty() ? key : it->second;
}

std::string short_commit(const std::string& commit) { return commit.substr(0, 18); }

std::vector<std::string> file_names(const std::vector<RepoFile>& files) {
    std::vector<std::string> names;
    for (const RepoFile& file : files)
        if (!file.is_directory) names.push_back(file.path);
    return names;
}

// The working state of one scan.
class Scan {
public:
    Scan(const UpdateScanContext& context, std::shared_ptr<const StoreSnapshot> snapshot)
        : context_(context), snapshot_(std::move(snapshot)) {}

    void collect_candidates(const std::vector<std::string>& targets);
    void check_groups();
    UpdateScanResult determine();

private:
    void add_to_group(const std::string& token, const std::string& repository, const std::string& model);
    void check_group(const RepositoryGroup& group);
    // Whether the model's files in the repository differ between the local and the latest revision.
    bool artifacts_changed(const LocalCopy& copy, const RepositoryGroup& group, const FetchableRepository& repository);
    void answered(const std::string& name, bool changed);
    void fail_group(const RepositoryGroup& group, const std::string& reason);
    std::string display(const std::string& scoped) const { return name_or(snapshot_->names.display_by_scoped, scoped); }

    const UpdateScanContext& context_;
    // Held for the whole scan, so names and models stay consistent with each other even if the
    // store publishes a newer snapshot meanwhile.
    std::shared_ptr<const StoreSnapshot> snapshot_;
    std::map<std::string, ModelInfo> candidates_;
    std::vector<std::string> candidate_order_;
    // Keyed by token, a colon and the repository; being a std::map, it also fixes the order in
    // which check_groups visits the repositories.
    std::map<std::string, RepositoryGroup> groups_;
    std::map<std::string, int> pending_;
    // Covers the main repository only; a model's other repositories are compared by the revision
    // found in the cache.
    std::map<std::string, std::string> baselines_;
    std::set<std::string> checked_;
    std::set<std::string> updated_;
    UpdateScanResult result_;
    TreeMetadataCache tree_cache_;

    // Per group: the previous revisions' listings and the revisions whose listing failed.
    std::map<std::string, std::vector<std::string>> previous_listings_;
    std::set<std::string> unavailable_revisions_;
    // The latest commit, file names and headers belong to the group being checked; check_group
    // overwrites them before artifacts_changed reads them.
    std::string latest_commit_;
    std::vector<std::string> latest_files_;
    utils::HttpHeaders headers_;
};

void Scan::add_to_group(const std::string& token, const std::string& repository, const std::string& model) {
    RepositoryGroup& group = groups_[token + ":" + repository];
    if (group.models.empty()) {
        group.repository = repository;
        group.token = token;
    }
    group.models.push_back(model);
    // One count per group the model joins, taken back by answered(). A model with its main
    // checkpoint in one repository and an extra one in another starts at 2.
    ++pending_[model];
}

void Scan::collect_candidates(const std::vector<std::string>& targets) {
    std::set<std::string> wanted;
    // A name missing from the map stands for itself, which lets scoped targets through unchanged.
    // A target that matches no model still leaves wanted non-empty, so it narrows the scan to
    // nothing rather than widening it to all models.
    for (const std::string& target : targets) wanted.insert(name_or(snapshot_->names.scoped_by_name, target));
    for (const auto& [name, model] : snapshot_->models) {
        if (!model.downloaded) continue;
        if (!wanted.empty() && !wanted.count(name)) continue;
        if (!backends::recipe_trait(model.recipe, &backends::RecipeDef::hub_checkpoints, true)) continue;
        // Files that did not come from a registry (the extra models directory, uploads) have nothing to compare.
        if (!model.source.empty()) continue;
        const std::string main = model.checkpoint("main");
        const std::string repository = checkpoint_repo(main);
        if (main.empty() || repository.empty()) continue;

        const std::string token = model_registry_token(model);
        candidates_[name] = model;
        candidate_order_.push_back(name);
        add_to_group(token, repository, name);
        // Extra checkpoints are looked up under the main checkpoint's registry token. Those in the
        // main repository are skipped, because a second add_to_group would list the model twice in
        // one group.
        for (const auto& [extra, variants] : extra_checkpoint_variants_by_repo(model.recipe, model.checkpoints))
            if (extra != repository) add_to_group(token, extra, name);
        const std::filesystem::path dir = context_.artifact_store->repository_dir_for(
            model, repository, repo_cache_dir_name(repository, parse_registry_id(token)));
        baselines_[name] = context_.artifact_store->recorded_snapshot(dir, model);
    }
}

void Scan::answered(const std::string& name, bool changed) {
    // The count is lowered only while positive, so it cannot go below zero. With two repositories
    // it drops from 2 to 1 on the first answer and to 0 on the second; if the second fails before
    // answering, it stays at 1.
    if (int& pending = pending_[name]; pending > 0 && --pending == 0) checked_.insert(name);
    if (changed) updated_.insert(name);
}

void Scan::fail_group(const RepositoryGroup& group, const std::string& reason) {
    // Marks the group's models even if some were answered before an exception cut the group short;
    // the determination lets a failure override such answers. If two repositories of a model fail,
    // the later reason replaces the earlier.
    for (const std::string& name : group.models) result_.failed[display(name)] = reason;
}

void Scan::check_groups() {
    for (const auto& [key, group] : groups_) {
        // Stopping here leaves the pending counts of the remaining groups' models above zero, so
        // those models are not reported as up to date.
        if (context_.cancel_requested && context_.cancel_requested()) break;
        try {
            check_group(group);
        } catch (const RegistryNotFoundError& e) {
            LOG_DEBUG(kTag) << e.what() << ", skipping update check";
            fail_group(group, e.what());
        } catch (const std::exception& e) {
            LOG_WARNING(kTag) << "Failed to check updates for " << group.repository << " on " << group.token << ": "
                              << e.what();
            fail_group(group, e.what());
        }
    }
}

void Scan::check_group(const RepositoryGroup& group) {
    const RegistryId id = parse_registry_id(group.token);
    ArtifactRef ref;
    ref.host = id.token;
    ref.revision = "main";
    ref.repository = group.repository;
    SourcePlacement placement;
    // add_to_group never leaves a group without a model, so front() is valid. The first model's
    // recipe stands for the whole group.
    placement.recipe = candidates_.at(group.models.front()).recipe;
    const std::unique_ptr<FetchableRepository> repository = context_.binder->repository_for(ref, placement);
    LOG_DEBUG(kTag) << "Checking for updates on " << registry_display_name(id) << ": " << group.repository;

    const RepoListing latest = repository->list_files(group.repository, "", {});
    // An empty commit would differ from any cached revision and make the models look outdated, so
    // the group fails instead.
    if (latest.commit.empty()) {
        fail_group(group, "Empty snapshot returned from registry");
        return;
    }
    const bool hugging_face = id.token == hugging_face_registry().token;
    const std::string cache_dir = repo_cache_dir_name(group.repository, id);
    latest_commit_ = latest.commit;
    // Only artifacts_changed uses the headers and file names, and it runs for Hugging Face alone;
    // other registries get empty values.
    headers_ = hugging_face ? repository->request_headers() : utils::HttpHeaders{};
    latest_files_ = hugging_face ? file_names(latest.files) : std::vector<std::string>{};
    // Both collections are keyed by revision without the repository, so entries of the previous
    // group must not survive into this one.
    previous_listings_.clear();
    unavailable_revisions_.clear();
    int64_t changed_models = 0;

    for (const std::string& name : group.models) {
        const ModelInfo& model = candidates_.at(name);
        const bool is_main = checkpoint_repo(model.checkpoint("main")) == group.repository;
        const std::filesystem::path dir =
            context_.artifact_store->repository_dir_for(model, group.repository, cache_dir);
        // A recorded snapshot equal to the latest commit settles the model without a look at its
        // cached path. An empty or different one decides nothing yet and falls through to the
        // cached revision.
        if (is_main && !baselines_[name].empty() && baselines_[name] == latest.commit) {
            answered(name, false);
            continue;
        }
        std::string path;
        if (is_main) {
            path = model.resolved_checkpoint_path("main");
        } else {
            const backends::BackendOps& ops = backends::get_backend_ops(model.recipe);
            for (const auto& [role, checkpoint] : model.checkpoints) {
                // Roles the backend handles itself are passed over. The first remaining role
                // stored in this repository supplies the path; if there is none, path stays empty.
                if (role == "main" || ops.handles_checkpoint_role(role)) continue;
                if (checkpoint_repo(checkpoint) != group.repository) continue;
                path = model.resolved_checkpoint_path(role);
                break;
            }
        }
        const std::string local = cached_repo_revision(utils::utf8_to_path(path), dir);
        if (!local.empty() && local == latest.commit) {
            answered(name, false);
            continue;
        }
        // A differing revision counts as an update unless the file comparison proves otherwise,
        // and a missing local revision skips that comparison.
        bool changed = true;
        if (local.empty())
            LOG_DEBUG(kTag) << "No local baseline for " << name << " in " << group.repository << ", assuming changed";
        else if (hugging_face)
            changed = artifacts_changed(
                {.name = name, .model = model, .is_main = is_main, .revision = local, .dir = dir}, group, *repository);
        answered(name, changed);
        if (changed) ++changed_models;
    }
    if (changed_models > 0)
        LOG_INFO(kTag) << "Update available for " << group.repository << " on " << registry_display_name(id)
                       << ": latest=" << short_commit(latest.commit) << " (" << changed_models << " variant(s))";
}

// Returns false only when snapshot_still_current confirms the files. An empty file list, a failed
// listing or an exception gives true, so a doubtful case is offered as an update rather than
// hidden.
bool Scan::artifacts_changed(const LocalCopy& copy, const RepositoryGroup& group,
                             const FetchableRepository& repository) {
    const std::string& name = copy.name;
    const ModelInfo& model = copy.model;
    const std::string& local = copy.revision;
    try {
        std::vector<std::string> files;
        if (copy.is_main) {
            // Remembers that listing this revision failed, so further models on it do not repeat
            // the request. The exception ends in this function's own handler and means changed.
            if (unavailable_revisions_.count(local))
                throw std::runtime_error("Previous revision listing unavailable for " + group.repository);
            auto previous = previous_listings_.find(local);
            if (previous == previous_listings_.end()) {
                std::vector<std::string> names;
                try {
                    names = file_names(repository.list_files(group.repository, local, {}).files);
                } catch (...) {
                    unavailable_revisions_.insert(local);
                    throw;
                }
                previous = previous_listings_.emplace(local, std::move(names)).first;
            }
            files = append_variant_files(group.repository, checkpoint_variant(model.checkpoint("main")),
                                         previous->second, latest_files_);
        }
        const auto extra = extra_checkpoint_variants_by_repo(model.recipe, model.checkpoints);
        // An extra checkpoint may share the repository with the main one, so its files are added
        // to the list. In a group the model joined only through extras, they are the whole list.
        if (const auto it = extra.find(group.repository); it != extra.end())
            files.insert(files.end(), it->second.begin(), it->second.end());
        if (!files.empty() && snapshot_still_current({.repo_id = group.repository,
                                                      .cached_revision = local,
                                                      .remote_revision = latest_commit_,
                                                      .snapshot_dir = copy.dir / "snapshots" / local,
                                                      .files = files},
                                                     headers_, &tree_cache_)) {
            LOG_DEBUG(kTag) << "Skipping update for " << name << ": artifacts unchanged in "
                            << short_commit(latest_commit_) << ", keeping " << short_commit(local);
            return false;
        }
    } catch (const std::exception& e) {
        const std::string message = e.what();
        LOG_DEBUG(kTag) << "Artifact comparison failed for " << name << ", assuming changed"
                        << (message.empty() ? "" : ": " + message);
    } catch (...) {
        LOG_DEBUG(kTag) << "Artifact comparison failed for " << name << ", assuming changed";
    }
    return true;
}

UpdateScanResult Scan::determine() {
    ScanDetermination determination;
    determination.updated = updated_;
    determination.candidates = candidate_order_;
    for (const std::string& name : candidate_order_)
        if (pending_[name] == 0) determination.checked.insert(name);
    if (!context_.apply_determination) throw std::logic_error("The update scan has no determination hook");
    // result_ already holds the failures at this point, which the hook needs to keep those models
    // out of the other lists.
    context_.apply_determination(determination, result_);
    std::sort(result_.updates.begin(), result_.updates.end());
    std::sort(result_.up_to_date.begin(), result_.up_to_date.end());
    // Moves the member out, so determine() is meant to be called once per Scan.
    return std::move(result_);
}

}  // namespace

UpdateScanResult run_update_scan(const UpdateScanContext& context, const std::vector<std::string>& targets) {
    // Without a RuntimeConfig instance the scan goes ahead. Offline mode returns before the hook
    // can run, so the models keep their flags.
    if (const RuntimeConfig* config = RuntimeConfig::instance(); config && config->offline()) {
        LOG_DEBUG(kTag) << "Offline mode enabled, skipping model update check";
        return {};
    }
    if (context.ensure_current) context.ensure_current();
    Scan scan(context, context.snapshot());
    scan.collect_candidates(targets);
    scan.check_groups();
    UpdateScanResult result = scan.determine();
    if (!result.updates.empty()) LOG_INFO(kTag) << "Updates available for " << result.updates.size() << " model(s)";
    return result;
}

// Turns a scan's findings into flags and the two name lists. Models that failed or were not fully
// checked keep the flag they had, and without a current snapshot nothing is written.
void ModelStore::apply_update_determination(const ScanDetermination& determination, UpdateScanResult& result) {
    Write write(*this);
    const std::shared_ptr<const StoreSnapshot> snap = current_.load();
    if (!snap) return;
    const auto display = [&snap](const std::string& scoped) { return name_or(snap->names.display_by_scoped, scoped); };
    const auto failed = [&result, &display](const std::string& scoped) {
        return result.failed.count(display(scoped)) > 0;
    };
    for (auto& [name, model] : write.models())
        if (determination.checked.count(name) && !failed(name))
            model.update_available = determination.updated.count(name) > 0;
    for (const std::string& name : determination.updated)
        if (!failed(name)) result.updates.push_back(display(name));
    // Needs an answer from each repository and no change in any. A model left at one unchanged
    // answer out of two therefore appears in neither list.
    for (const std::string& name : determination.candidates)
        if (determination.checked.count(name) && !determination.updated.count(name) && !failed(name))
            result.up_to_date.push_back(display(name));
}

}  // namespace nimbo::models
