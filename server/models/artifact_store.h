#pragma once
// What the model catalog asks of the model artifact store: where a model's
// checkpoints lie on disk, whether they are all there, who fetches them, how
// to delete them and which cached files no model references. The store itself
// comes with the model downloads; until one is given callers pass null, which
// means that no model's files are known to be present and nothing is deleted.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nimbo/model_info.h"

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

class ModelArtifactStore {
public:
    virtual ~ModelArtifactStore() = default;
    // True when every checkpoint of the model is on disk; otherwise it logs why
    // ("...; marking model as not downloaded: <name>") and answers false.
    virtual bool complete(const ModelInfo& model) const = 0;
    // Fills resolved_paths from the checkpoints; clears downloaded when the
    // store owns the model's artifacts and they are incomplete.
    virtual void resolve_model_paths(ModelInfo& model) const = 0;
    // Deletes the model's files, keeping those another model of the snapshot reads.
    virtual ArtifactDeletion delete_artifacts(const ModelInfo& model, const StoreSnapshot& snapshot) const = 0;
    // The cached files no model of the snapshot references; removed unless dry_run.
    virtual OrphanReport cleanup_orphaned_cache(const StoreSnapshot& snapshot, bool dry_run) const = 0;
    // Records in claimed a copy (source "extra_models_dir") of the model when
    // its repository lies in the extra models directory.
    virtual void find_extra_dir_model(const ModelInfo& model, std::map<std::string, ModelInfo>& claimed) const = 0;
};

// The recipe's policy for the model; `store` may be null.
DownloadPolicy download_policy_for(const ModelArtifactStore* store, const ModelInfo& model);

}  // namespace nimbo::models
