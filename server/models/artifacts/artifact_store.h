#pragma once
// The one store of model files on disk: where a model's checkpoints lie in
// the hub cache (or in the extra models directory), whether they are all
// there, what a repository's files belong to, and the removals an update
// needs. It holds three function objects given by the model manager (the
// cache directory, the source binder and the extra models directory, each
// read at every call) and no other state; it takes no lock.
//
// Cache layout: <models_dir>/<repo_cache_dir_name>/ holds snapshots/<commit>/
// (a revision's files, possibly links into blobs/), refs/main (the active
// commit), blobs/, .nimbari_registry.json (provenance), and while a download
// runs .download_manifest.json and "<file>.partial" files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/models/artifacts/artifact_sources.h"
#include "server/models/artifacts/repository_provenance.h"
#include "server/recipes/artifact_services.h"
#include "server/recipes/model_info.h"

namespace nimbo {
enum class DownloadPolicy : std::int32_t;
}  // namespace nimbo

namespace nimbo::models {

struct StoreSnapshot;

struct ArtifactDeletion {
    bool backend_deleted = false;        // the recipe's backend deleted the files itself
    bool outside_managed_cache = false;  // files outside the cache were left (nothing deleted unless "user.")
    bool cleaned_partial_download = false;
};

struct OrphanedFile {
    std::string model{};
    std::string role{};
    std::string belongs_to{};  // the repository
    std::string path{};        // absolute
    uint64_t size = 0;
};

struct OrphanReport {
    std::vector<OrphanedFile> files{};
    uint64_t total_bytes = 0;
};

struct SupersededCleanupResult {
    uint64_t removed_files = 0;
    uint64_t removed_bytes = 0;  // freed: a link whose blob another model reads frees nothing
    uint64_t kept_files = 0;     // another model still reads them
    uint64_t failed_files = 0;
};

struct DeletionOwnership {
    std::vector<std::string> store_roles{};  // roles whose files the store deletes
    std::string backend_recipe{};            // set when the recipe's backend deletes the model itself
};

class ModelArtifactStore : public ArtifactPresence {
public:
    using SourceBinder = std::function<std::unique_ptr<ArtifactSource>(const ModelInfo&, const std::string&)>;

    ModelArtifactStore() = default;
    ModelArtifactStore(std::function<std::string()> models_dir, SourceBinder bind_source,
                       std::function<std::string()> extra_models_dir);
    virtual ~ModelArtifactStore() = default;

    // True when every checkpoint whose files the store owns (roles the backend
    // does not handle) is present, complete and valid; a file that exists but
    // is refused is logged ("<reason>; marking model as not downloaded: <path>").
    bool complete(const ModelInfo& model) const override;
    // Sets the resolved path of every checkpoint; a store-fetched model that
    // is not complete falls back to a copy in the extra models directory.
    virtual void resolve_model_paths(ModelInfo& model) const;
    // Deletes the model's files: the backend's own store for a backend-managed
    // model, else the files of the store's roles inside the cache, keeping
    // every byte another model of the snapshot reads (a shared repository
    // loses only this model's files, a repository nobody else uses goes
    // whole). A non-"user." model with files outside the cache keeps them all.
    virtual ArtifactDeletion delete_artifacts(const ModelInfo& model, const StoreSnapshot& snapshot) const;
    // Files the main repository still holds for another role whose checkpoint
    // now names a different repository; removed unless dry_run. A file any
    // model of the snapshot resolves to is never reported or removed.
    virtual OrphanReport cleanup_orphaned_cache(const StoreSnapshot& snapshot, bool dry_run) const;
    // What an interrupted download of the model left in its main repository:
    // its partials and manifests, or the whole directory when nothing there
    // belongs to another model. True when something was removed.
    bool cleanup_incomplete_download(const ModelInfo& model, const std::map<std::string, ModelInfo>& models) const;
    // True when a complete copy of the model's repositories lies in the extra
    // models directory; then the model's resolved paths point into it. The
    // files the check visited go to claimed (when given): all of them on
    // success, only GGUF shards otherwise.
    virtual bool find_extra_dir_model(ModelInfo& model, std::set<std::filesystem::path>* claimed) const;

    std::string models_dir_text() const;
    std::unique_ptr<ArtifactSource> bind_source(const ModelInfo& model, const std::string& role) const;
    void write_ref_main(const std::filesystem::path& repo_dir, const std::string& commit) const;
    std::string read_ref_main(const std::filesystem::path& repo_dir) const;

    // The local path of one checkpoint: empty for collections, the text for
    // "local_path", under the cache for "local_upload", else the backend's answer.
    std::string resolve_checkpoint(const ModelInfo& model, const std::string& role,
                                   const std::string& checkpoint) const;
    // The recipe's BackendOps::resolve_checkpoint_path below base_dir.
    std::string resolve_via_backend(const ModelInfo& model, const std::string& role, const std::string& checkpoint,
                                    const std::string& base_dir) const;

    void record_processed_model(const std::filesystem::path& repo_dir, const ModelInfo& model,
                                const ProvenanceUpdate& update, const std::string& role) const;
    std::string recorded_snapshot(const std::filesystem::path& repo_dir, const ModelInfo& model) const;
    std::filesystem::path active_snapshot_dir(const std::filesystem::path& repo_dir) const;
    void remove_unused_snapshot(const std::filesystem::path& repo_dir, const std::string& snapshot_dir,
                                const std::string& commit) const;

    // After an update: removes the previous version's files (paths of files or
    // directories) that lie in a superseded snapshot of a repository under the
    // cache or the extra models directory and that no model of the set still
    // reads; a blob goes once no snapshot link points to it.
    SupersededCleanupResult remove_superseded_files(const std::vector<std::string>& previous_paths,
                                                    const std::map<std::string, ModelInfo>& models) const;
    // The repository's directory: in the extra models directory when the model
    // already reads that repository's files there, else under the cache.
    std::filesystem::path repository_dir_for(const ModelInfo& model, const std::string& repo_id,
                                             const std::string& cache_dir_name) const;

private:
    std::string extra_dir_text() const;
    bool check_extra_dir_copy(const ModelInfo& model, ModelInfo& copy, const std::string& extra_dir,
                              std::set<std::filesystem::path>& collected) const;

    std::function<std::string()> models_dir_;
    SourceBinder bind_source_;
    std::function<std::string()> extra_models_dir_;
};

// The recipe's policy for the model; `store` may be null.
DownloadPolicy download_policy_for(const ModelArtifactStore* store, const ModelInfo& model);

// --- Cache inspection ------------------------------------------------------------------------

// Outside the repository directory, under refs/ or blobs/, or a dot-file.
bool is_cache_bookkeeping_path(const std::filesystem::path& path, const std::filesystem::path& repo_dir);
// The path relative to the base with '/', or the file name when it lies outside.
std::string display_relative_path(const std::filesystem::path& path, const std::filesystem::path& base);
// Regular files (links followed) below the directory that are neither
// bookkeeping nor ".partial", lexically normal, in walk order.
std::vector<std::filesystem::path> list_regular_files(const std::filesystem::path& directory);
// The last component without ".partial", shard suffix and extension.
std::string artifact_stem(const std::string& name);
// The candidate is the selector's file, lies in a directory it names, or
// has its stem or quantisation (a selector without '/').
bool file_matches_selector(const std::string& candidate, const std::string& selector);
bool any_name_matches(const std::vector<std::string>& selectors, const std::string& candidate);
bool lexically_within_any(const std::set<std::filesystem::path>& roots, const std::filesystem::path& path);
// Another registry model (no local source, same registry) has a checkpoint in the repository.
bool repo_used_by_other_model(const std::string& repo_id, const std::string& registry_token, const ModelInfo& model,
                              const std::map<std::string, ModelInfo>& models);
// A file of the repository's snapshots that none of the selectors covers.
bool snapshots_have_foreign_files(const std::filesystem::path& repo_dir, const std::string& selector,
                                  const std::vector<std::string>& further);
DeletionOwnership deletion_ownership(const ModelArtifactStore& store, const ModelInfo& model);
// The model's files (whole shard sets) from that repository, lexically normal.
std::set<std::filesystem::path> repo_checkpoint_paths(const ModelInfo& model, const std::string& repo_id,
                                                      const std::filesystem::path& root);
// The repository directory (above a "snapshots" directory holding the path)
// whose parent is one of the roots; empty otherwise.
std::filesystem::path repo_dir_of_snapshot_file(const std::vector<std::filesystem::path>& roots,
                                                const std::filesystem::path& path);
// Adds the canonical keys of the path and of each link it leads through (at most 40).
void follow_symlink_chain(const std::filesystem::path& path, std::set<std::filesystem::path>& out);

// --- Repository sharing ----------------------------------------------------------------------

struct LeftoverFiles {
    std::vector<std::filesystem::path> partials{};   // ".partial" entries, walk order
    std::vector<std::filesystem::path> live{};       // ".partial" entries a transfer writes now, of any server
    std::vector<std::filesystem::path> manifests{};  // ".download_manifest.json" entries
};

struct RepositoryHoldings {
    std::set<std::filesystem::path> paths{};  // files other models hold, lexically normal
    std::vector<std::string> variants{};      // the variants they use the repository with
};

// A repository of the cache as one model's deletion looks at it.
struct ModelRepository {
    const ModelInfo& model;
    std::string repo_id;
    std::string token;          // the registry the model is fetched from
    std::filesystem::path dir;  // the repository's cache directory
};

struct DownloadLeftovers {
    std::vector<std::filesystem::path> files{};  // this model's partials and manifests
    bool foreign = false;                        // traces of another model, or of nobody known
};

// The download traces anywhere below the directory; none when it cannot be opened.
LeftoverFiles find_download_leftovers(const std::filesystem::path& repo_dir);
// What the other models of the same registry (no local source) hold in the
// repository: their resolved files there and the files their variants name;
// a model not downloaded holds only what its running download marks.
RepositoryHoldings other_model_holdings(const ModelRepository& repository,
                                        const std::set<std::filesystem::path>& own_files,
                                        const std::map<std::string, ModelInfo>& models,
                                        const std::function<void(ModelInfo&)>& resolve);
// Which traces of the variant are the model's; an unreadable manifest is always foreign.
DownloadLeftovers classify_download_leftovers(const ModelRepository& repository, const std::string& variant,
                                              const std::vector<std::string>& other_variants, bool whole_repository);
// Hands the blob a snapshot link points to to remove_blob_if_unreferenced;
// for a directory, every link below it.
void release_link_blob(const std::filesystem::path& path, const std::filesystem::path& repo_dir);
void release_blobs_under(const std::filesystem::path& path, const std::filesystem::path& repo_dir);

// --- Removal primitives ----------------------------------------------------------------------

// Removes from the hub cache (not below it) the repository folders a delete
// moved aside and a kill kept it from removing; no other name is touched.
void remove_cut_off_deletes(const std::filesystem::path& hub_dir);

// Nothing when the path does not exist; a link goes, not its target. Throws
// "Failed to remove <label> '<path>': <reason>".
void remove_file_or_throw(const std::filesystem::path& path, const std::string& label);
// The same for a directory with its tree.
void remove_path_or_throw(const std::filesystem::path& path, const std::string& label);
// Removes up to 6 emptied parent directories, never the stop directory.
void prune_empty_parents(const std::filesystem::path& removed, const std::filesystem::path& stop);
// Removes a blob of <repo_dir>/blobs once no snapshot link (but `skip`) points
// to it; true when it was removed or already gone.
bool remove_blob_if_unreferenced(const std::filesystem::path& blob, const std::filesystem::path& repo_dir,
                                 const std::filesystem::path& skip);

}  // namespace nimbo::models
