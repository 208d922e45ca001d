// The download of a model's files from its registry, ModelIngest::RegistryDownload, and the
// records it keeps of each repository it reads.

#include <filesystem>

#include "server/models/artifacts/artifact_store.h"
#include "server/models/artifacts/registry_repository.h"
#include "server/models/ingest/ingest.h"
#include "server/models/store/store.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace nimbo::models {
namespace {

// The tag of this code's log lines.
constexpr const char* kTag = "ModelManager";

// One file chosen for the download, with the repository it comes from.
struct SelectedFile {
    std::string repository;
    // The download_path inside is provisional: plan() overwrites it once it is settled which
    // snapshot the repository writes to.
    PlannedFile file;
};

// What one repository of the download holds for this call.
struct RepoState {
    // The handle that made the listing. It also gives the cache directory name, the request
    // headers and the listing of the previous commit, so it stays with the state for the whole
    // run.
    std::unique_ptr<FetchableRepository> repository;
    RepoListing listing;
    fs::path dir;
    // Empty when the directory has no active snapshot on record; then there is nothing to compare
    // with and no earlier snapshot to look for old files in.
    std::string previous_commit;
    std::string new_commit;
    fs::path new_snapshot;
    // Where the files go: new_snapshot at first, the previous snapshot once keep_if_unchanged has
    // set kept. The two fields have to change together, because record_snapshots goes by kept to
    // name the active snapshot.
    fs::path download_path;
    bool kept = false;
    // False for a repository that was listed but contributes no file; the later steps pass over
    // it, so its directory and commits stay empty.
    bool selected = false;
};

// The result names the snapshot directory, so a listing without a commit falls back to its
// revision: with an empty commit and revision "main" the files go under snapshots/main.
std::string listing_commit(const RepoListing& listing) {
    return listing.commit.empty() ? listing.revision : listing.commit;
}

[[noreturn]] void throw_not_writable_in_place(const std::string& name, const fs::path& directory,
                                              const std::string& reason) {
    throw std::runtime_error("Cannot update '" + name + "' in place: its files are in " +
                             utils::path_to_utf8(directory) +
                             " (extra_models_dir), which the Nimbari server cannot write to (" + reason +
                             "). Grant the server write access to that directory, or delete the model there and "
                             "pull it again to download it into the models directory.");
}

// The variant is compared as a whole repository path, case included: "mmproj.gguf" does not match
// "vision/mmproj.gguf", and a directory of that name does not count.
bool listing_has_file(const RepoListing& listing, const ArtifactRef& artifact) {
    for (const RepoFile& file : listing.files)
        if (!file.is_directory && file.path == artifact.variant) return true;
    return false;
}

}  // namespace

// One registry download of a model, as named steps: list every repository the
// model's checkpoints name, select the files the checkpoints need, prepare
// each repository's snapshot directory, keep a Hugging Face snapshot whose
// selected files did not change, transfer the plan under its download
// manifest, record the active snapshots, remove the previous version's files
// and report the end.
class ModelIngest::RegistryDownload {
public:
    RegistryDownload(const ModelIngest& ingest, const ModelInfo& model, const DownloadProgressCallback& progress,
                     const utils::CancelToken& cancel)
        : deps_(ingest.deps_),
          model_(model),
          progress_(progress),
          cancel_(cancel),
          main_repo_(checkpoint_repo(model.checkpoint("main"))),
          token_(model_registry_token(model)),
          registry_(parse_registry_id(token_)),
          display_(registry_display_name(registry_)) {}

    // The steps share repos_ and selected_ and depend on their order: the refs are read before the
    // transfer and rewritten after it, and old files go last. An exception in transfer() therefore
    // leaves the recorded snapshot as it was. Snapshots are compared for Hugging Face alone; from
    // another registry a changed commit goes into its own snapshot without a comparison.
    void run() {
        list_repositories();
        select_files();
        prepare_directories();
        if (registry_.token == hugging_face_registry().token) keep_unchanged_snapshots();
        transfer();
        record_snapshots();
        remove_superseded_files();
        report_done();
    }

private:
    // Lists a repository once however many checkpoints it serves: a main and an mmproj checkpoint
    // from the same repository share one RepoState, listed at the revision of whichever artifact
    // comes first.
    void list_repositories() {
        artifacts_ = deps_.binder->collect_checkpoint_artifacts(model_);
        models_dir_ = utils::utf8_to_path(deps_.store->models_dir_text());
        utils::create_directories_checked(models_dir_);
        const SourcePlacement placement{.recipe = model_.recipe};
        for (const ArtifactRef& artifact : artifacts_) {
            if (repos_.count(artifact.repository)) continue;
            RepoState state;
            state.repository = deps_.binder->repository_for(artifact, placement);
            state.listing = state.repository->list_files(artifact.repository, artifact.revision, cancel_);
            repos_.emplace(artifact.repository, std::move(state));
        }
        // Needs the finished repos_, where it looks up each listing. The exception carries the
        // role, so a caller can tell which checkpoint is missing; the main checkpoint is left to
        // the file selection.
        for (const ArtifactRef& artifact : artifacts_)
            if (artifact.role != "main" && !listing_has_file(repos_.at(artifact.repository).listing, artifact))
                throw MissingCheckpointError("Additional checkpoint file not found on " + display_ + ": " +
                                                 artifact.repository + ":" + artifact.variant,
                                             artifact.role);
    }

    void select_files() {
        // Two artifacts can plan the same file, so repository and name together form the key:
        // "config.json" planned twice from one repository is kept once, while the same name from
        // two repositories gives two entries.
        std::set<std::pair<std::string, std::string>> chosen;
        for (const ArtifactRef& artifact : artifacts_) {
            RepoState& state = repos_.at(artifact.repository);
            const std::string name = state.repository->cache_dir_name(artifact.repository);
            const fs::path dir = deps_.store->repository_dir_for(model_, artifact.repository, name);
            // Built from the same directory and commit that prepare_directories uses for
            // new_snapshot; the two must agree for the plan to describe the place the files go to.
            const SnapshotLocation location{.repo_dir = utils::path_to_utf8(dir),
                                            .commit = listing_commit(state.listing)};
            const DownloadPlan plan = RegistryBackedRepository::plan_download(
                *state.repository, artifact, *hf_hub_layout(), location, state.listing);
            for (const PlannedFile& file : plan.files)
                if (chosen.insert({artifact.repository, file.name}).second)
                    selected_.push_back({artifact.repository, file});
        }
        LOG_INFO(kTag) << "Identified files to download:";
        for (const SelectedFile& file : selected_)
            LOG_INFO(kTag) << "  - " << token_ << ":" << file.repository << ":" << file.file.name;
        // Checked before prepare_directories, so an empty selection ends the call without a new
        // snapshot directory or a changed ref.
        if (selected_.empty())
            throw std::runtime_error("No files selected for download from " + display_ + " repository " + main_repo_);
        for (const SelectedFile& file : selected_) repos_.at(file.repository).selected = true;
    }

    // Settles for the selected repositories where they lie, which commit they held and which one
    // they get. The old ref has to be read here: record_snapshots overwrites it, and both the
    // comparison and the removal of old files need it.
    void prepare_directories() {
        for (auto& [repo_id, state] : repos_) {
            if (!state.selected) continue;
            const std::string name = state.repository->cache_dir_name(repo_id);
            state.dir = deps_.store->repository_dir_for(model_, repo_id, name);
            // A directory other than this repository's own folder in the models directory is taken
            // to lie in the extra models directory. It is probed now, so that a read-only place
            // fails before a transfer starts.
            if (state.dir != models_dir_ / utils::utf8_to_path(name)) check_writable_in_place(repo_id, state.dir);
            utils::create_directories_checked(state.dir);
            state.previous_commit = deps_.store->read_ref_main(state.dir);
            state.new_commit = listing_commit(state.listing);
            state.new_snapshot = state.dir / "snapshots" / utils::utf8_to_path(state.new_commit);
            utils::create_directories_checked(state.new_snapshot);
            state.download_path = state.new_snapshot;
        }
        headers_ = repos_.at(main_repo_).repository->request_headers();
    }

    // A repository kept in the extra models directory is updated where it lies.
    void check_writable_in_place(const std::string& repo_id, const fs::path& dir) const {
        // Creating the directory can succeed just because it exists already, so a write probe
        // follows. Both failures end in the same message, each with its own reason.
        try {
            utils::create_directories_checked(dir);
        } catch (const std::exception& e) {
            throw_not_writable_in_place(model_.name, dir, e.what());
        }
        if (const std::error_code error = utils::probe_directory_writable(dir))
            throw_not_writable_in_place(model_.name, dir, error.message());
        LOG_INFO(kTag) << "Updating " << repo_id << " in place in extra_models_dir: " << utils::path_to_utf8(dir);
    }

    std::vector<std::string> selected_names(const std::string& repo_id) const {
        std::vector<std::string> names;
        for (const SelectedFile& file : selected_)
            if (file.repository == repo_id) names.push_back(file.file.name);
        return names;
    }

    void keep_unchanged_snapshots() {
        for (auto& [repo_id, state] : repos_) {
            // With an equal commit the old and the new snapshot are one directory. It must not be
            // marked as kept, because record_snapshots hands the new snapshot of a kept repository
            // over for removal.
            if (!state.selected || state.previous_commit.empty() || state.previous_commit == state.new_commit) continue;
            keep_if_unchanged(repo_id, state);
        }
    }

    // The previous snapshot stays active when the selected files are the same
    // at both commits; a failed comparison downloads them again.
    void keep_if_unchanged(const std::string& repo_id, RepoState& state) {
        std::vector<std::string> names = selected_names(repo_id);
        // The selected names cover what exists now. For the main repository the file lists of both
        // commits are merged in, so that a file of the variant that was dropped since the previous
        // commit takes part in the comparison too.
        if (repo_id == main_repo_) {
            try {
                const RepoListing previous = state.repository->list_files(repo_id, state.previous_commit, cancel_);
                std::vector<std::string> before;
                std::vector<std::string> now;
                for (const RepoFile& file : previous.files)
                    if (!file.is_directory) before.push_back(file.path);
                for (const RepoFile& file : state.listing.files)
                    if (!file.is_directory) now.push_back(file.path);
                names = merge_variant_files(names, repo_id, checkpoint_variant(model_.checkpoint("main")), before, now);
            } catch (const utils::HttpClientCancellationException&) {
                // Passed on ahead of the general handler, which would otherwise treat a
                // cancellation as a failed comparison and carry on with the download.
                throw;
            } catch (const std::exception& e) {
                LOG_DEBUG(kTag) << "Could not confirm no files were removed from " << repo_id << " since "
                                << state.previous_commit << ", re-downloading: " << e.what();
                return;
            }
        }
        RepoFileMetadataMap at_new;
        RepoFileMetadataMap at_previous;
        try {
            // Both requests use the same names, so that the two commits can be compared file by
            // file. If either fails, kept stays false and download_path still points at the new
            // snapshot: the fallback is the larger download, not the reuse of files that could not
            // be compared.
            at_new = fetch_file_metadata_for_ref(repo_id, state.new_commit, names, headers_, nullptr, cancel_);
            at_previous =
                fetch_file_metadata_for_ref(repo_id, state.previous_commit, names, headers_, nullptr, cancel_);
        } catch (const utils::HttpClientCancellationException&) {
            throw;
        } catch (const std::exception& e) {
            LOG_DEBUG(kTag) << "Could not compare " << repo_id << " at " << state.previous_commit << " with "
                            << state.new_commit << ", re-downloading: " << e.what();
            return;
        }
        const fs::path previous_snapshot = state.dir / "snapshots" / utils::utf8_to_path(state.previous_commit);
        if (!snapshot_files_present({.repo_id = repo_id,
                                     .cached_revision = state.previous_commit,
                                     .remote_revision = state.new_commit,
                                     .snapshot_dir = previous_snapshot,
                                     .files = names},
                                    at_new, at_previous))
            return;
        // With a1 as the previous and b2 as the new commit, the files are from here on planned
        // into snapshots/a1, the ref is written as a1, and the snapshots/b2 directory made earlier
        // is given up. The transfer still runs over the selected files.
        state.kept = true;
        state.download_path = previous_snapshot;
        LOG_INFO(kTag) << "Keeping active Hugging Face snapshot for " << repo_id << " at " << state.previous_commit
                       << " because selected artifacts are unchanged in " << state.new_commit;
    }

    // The selected files, each into its repository's snapshot.
    DownloadPlan plan() const {
        // The plan's own path is the main repository's new snapshot. Each file gets its path from
        // its own repository's state, so one plan can write to several repositories, some on a
        // kept snapshot and some on a new one.
        DownloadPlan plan{.download_path = utils::path_to_utf8(repos_.at(main_repo_).new_snapshot)};
        for (const SelectedFile& selected : selected_) {
            PlannedFile file = selected.file;
            // A hash without a value is reset as a whole, so that no algorithm name is left behind
            // with nothing to compare.
            if (file.hash.value.empty()) file.hash = {};
            file.download_path = utils::path_to_utf8(repos_.at(selected.repository).download_path);
            plan.files.push_back(std::move(file));
        }
        return plan;
    }

    // The manifest marks the download in progress (and lets a later cleanup
    // find what it wrote); the plan itself is what runs.
    void transfer() {
        const RepoState& main_state = repos_.at(main_repo_);
        const DownloadPlan download = plan();
        // Written before execute and removed after it returns: when execute throws, the manifest
        // stays behind as the mark of an unfinished download. It lies in the new snapshot even
        // when the previous one is kept.
        const fs::path manifest_path = main_state.new_snapshot / ".download_manifest.json";
        utils::save_json_file(manifest_json(download, main_state.new_commit), utils::path_to_utf8(manifest_path));
        std::vector<std::string> confine;
        // The repository directories rather than the snapshots: a kept repository writes to its
        // previous snapshot and the others to the new one, and both lie beneath dir.
        for (const auto& [repo_id, state] : repos_)
            if (state.selected) confine.push_back(utils::path_to_utf8(state.dir));
        execute(default_file_transfers(), download,
                {.headers = headers_, .progress = progress_, .cancel = cancel_, .confine_to = std::move(confine)});
        // A manifest that cannot be deleted does not fail a download that has finished.
        std::error_code ignored;
        fs::remove(manifest_path, ignored);
    }

    json manifest_json(const DownloadPlan& download, const std::string& commit) const {
        json entries = json::array();
        for (const PlannedFile& file : download.files) {
            json entry = {
                {"name", file.name}, {"url", file.url}, {"size", file.size}, {"download_path", file.download_path}};
            if (!file.hash.value.empty())
                entry["hash"] = {{"algorithm", file.hash.algorithm}, {"value", file.hash.value}};
            entries.push_back(std::move(entry));
        }
        return {{"repo_id", main_repo_},
                {"model_name", model_.name},
                {"registry_source", token_},
                {"commit_hash", commit},
                {"download_path", download.download_path},
                {"files_count", download.files.size()},
                {"files", std::move(entries)}};
    }

    void record_snapshots() {
        for (auto& [repo_id, state] : repos_) {
            if (!state.selected) continue;
            // The ref is written before the unused snapshot is removed, so it does not name a
            // directory that is about to go. With a1 kept and b2 new, the record holds a1 as the
            // active and b2 as the processed snapshot.
            const std::string active = state.kept ? state.previous_commit : state.new_commit;
            deps_.store->write_ref_main(state.dir, active);
            if (state.kept)
                deps_.store->remove_unused_snapshot(state.dir, utils::path_to_utf8(state.new_snapshot), active);
            deps_.store->record_processed_model(state.dir, model_,
                                                {.source = token_,
                                                 .repo_id = repo_id,
                                                 .revision = state.listing.revision,
                                                 .active_snapshot = active,
                                                 .processed_snapshot = state.new_commit},
                                                role_of(repo_id));
        }
    }

    // "main" for the main repository, else the role of the first checkpoint it serves.
    std::string role_of(const std::string& repo_id) const {
        if (repo_id == main_repo_) return "main";
        for (const ArtifactRef& artifact : artifacts_)
            if (artifact.repository == repo_id && artifact.role != "main") return artifact.role;
        return "main";
    }

    // The files of the previous version no other model of the set still reads.
    void remove_superseded_files() {
        // The candidates come from two places: the selected names looked up in the previous
        // snapshot of each replaced repository, and the paths the model had resolved when the
        // download was requested, which can also name old files that are no longer selected.
        std::vector<std::string> superseded;
        for (const auto& [repo_id, state] : repos_) {
            if (!state.selected || state.kept || state.previous_commit.empty() ||
                state.previous_commit == state.new_commit)
                continue;
            for (const std::string& name : selected_names(repo_id))
                superseded.push_back(utils::path_to_utf8(
                    state.dir / "snapshots" / utils::utf8_to_path(state.previous_commit) / utils::utf8_to_path(name)));
        }
        for (const auto& [role, path] : model_.resolved_paths)
            if (!path.empty()) superseded.push_back(path);
        if (superseded.empty()) return;
        const auto snapshot = deps_.models->current_snapshot();
        // Hidden models count as users of a file too, so they are added to a copy of the visible
        // ones before the store decides what may go. emplace leaves the visible entry in place
        // when a name is in both maps.
        std::map<std::string, ModelInfo> models = snapshot->models;
        if (snapshot->filter_reasons)
            for (const auto& [name, hidden] : snapshot->filter_reasons->hidden_models) models.emplace(name, hidden);
        const SupersededCleanupResult removed = deps_.store->remove_superseded_files(superseded, models);
        if (removed.removed_files > 0 || removed.failed_files > 0)
            LOG_INFO(kTag) << "Removed " << removed.removed_files << " file(s) (" << (removed.removed_bytes / 1048576)
                           << " MB) of the previous version of " << model_.name << "; kept " << removed.kept_files
                           << " still used by other models; " << removed.failed_files << " could not be removed";
    }

    void report_done() const {
        // Sent after the refs are written and the old files handled, so a complete report means
        // that the new state is on record. The callback's answer is dropped, as no work is left
        // for it to stop. With 3 files the report reads file 3 of 3 at 100 percent.
        if (progress_) {
            DownloadProgress done;
            done.file_index = static_cast<int32_t>(selected_.size());
            done.total_files = static_cast<int32_t>(selected_.size());
            done.percent = 100;
            done.complete = true;
            (void)progress_(done);
        }
        LOG_INFO(kTag) << "All files downloaded and validated from " << display_;
        LOG_INFO(kTag) << "Download location: " << utils::path_to_utf8(repos_.at(main_repo_).download_path);
    }

    // References to the caller's objects, so an instance must not outlive the call.
    // download_from_registry keeps to this by creating a temporary and running it in the same
    // expression.
    const IngestDeps& deps_;
    const ModelInfo& model_;
    const DownloadProgressCallback& progress_;
    const utils::CancelToken& cancel_;
    const std::string main_repo_;
    // The order of these declarations matters: members are initialised in it, registry_ from
    // token_ and display_ from registry_. Moving one ahead of its source would read an object that
    // is not initialised yet.
    const std::string token_;
    const RegistryId registry_;
    const std::string display_;
    std::vector<ArtifactRef> artifacts_;
    fs::path models_dir_;
    std::map<std::string, RepoState> repos_;  // by repository id
    std::vector<SelectedFile> selected_;      // in plan order, each file once
    utils::HttpHeaders headers_;              // the main repository's
};

void ModelIngest::download_from_registry(const ModelInfo& model, const DownloadProgressCallback& progress,
                                         const utils::CancelToken& cancel) {
    RegistryDownload(*this, model, progress, cancel).run();
}

}  // namespace nimbo::models
