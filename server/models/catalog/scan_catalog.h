#pragma once
// The GGUF files of the extra models directory offered as models without any
// registration, each named "extra." + a unique name and run on the llama.cpp
// recipe: loose files, files of the category folders "chat", "embeddings"
// and "reranking", per-model folders of several quantisations, and model-hub
// cache trees placed inside the directory. Also the helpers that list the
// shard files of a split GGUF model.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/recipes/model_info.h"

namespace nimbo::models {

// The repository a path inside a hub-cache tree belongs to. An empty name
// means the path has none.
struct HubCacheIdentity {
    std::string name{};
    std::string owner{};            // the organisation, or the name when there is none
    std::string revision_prefix{};  // "<snapshot>-" when the files are not in refs/main's snapshot
};

// The names a scan's models and category answers took, and the last number
// each "base-candidate-" tail was given: a name of the same tail starts past
// it, so many models asking for one name cost no more each than the first.
struct TakenNames {
    std::set<std::string> names;
    std::map<std::string, int> last_number;
};

// The models a scan found so far, and the names they took.
struct ExtraModels {
    std::map<std::string, ModelInfo>& models;
    TakenNames& taken;
};

// The name a found model asks for, and what tells it apart when taken.
struct ExtraName {
    std::string candidate;
    std::string base;  // its folder's or owner's name
};

class ScanCatalog {
public:
    explicit ScanCatalog(std::string extra_models_dir);

    // The models under the directory, by name. A file that lies in the
    // exclusion set, or below one of its directories, is left out. Failures
    // to read the tree are logged and give no models.
    std::map<std::string, ModelInfo> enumerate(const std::set<std::filesystem::path>& exclusions);

    ModelInfo make_model_info(const std::string& name) const;

    void add_group_model(const std::vector<std::filesystem::path>& group, const std::string& category,
                         const std::filesystem::path& projector, ExtraModels& found) const;
    void add_directory_models(const std::filesystem::path& directory, std::vector<std::filesystem::path> files,
                              const std::filesystem::path& root, ExtraModels& found) const;

private:
    std::string extra_models_dir_;
    DeviceType device_;
};

// Loose files grouped into models: shards of one (prefix, count) together,
// every other file alone; files naming "mmproj" go to projectors instead.
std::vector<std::vector<std::filesystem::path>> group_gguf_files(std::vector<std::filesystem::path> files,
                                                                 std::vector<std::filesystem::path>& projectors);
HubCacheIdentity hub_cache_identity(const std::filesystem::path& path, const std::filesystem::path& root);
// "chat", "embeddings" or "reranking" when the path lies at least two levels
// below the root in the folder of that name; else empty.
std::string extra_models_category(const std::filesystem::path& path, const std::filesystem::path& root);
// Multi-token-prediction heads and DFlash drafts, which are not models.
bool is_auxiliary_gguf_name(const std::string& name);
// Names the model "extra." + the first free of candidate, base-candidate,
// base-candidate-2 ... and inserts it.
void add_extra_model(ExtraModels& found, const ExtraName& name, ModelInfo model, const std::set<std::string>& reserved);
std::string unique_model_name(TakenNames& taken, const std::set<std::string>& reserved, const std::string& candidate,
                              const std::string& base);
// The main file's stem, cut before its first-shard suffix when sharded.
std::string variant_model_name(const std::string& main_file, bool sharded);

// Every shard of the file's set in its directory, the file included (listing
// order); empty for a file that is not a shard.
std::vector<std::filesystem::path> gguf_shard_set(const std::filesystem::path& path);
// The path first, then the other members of its shard set.
std::vector<std::string> gguf_shard_paths(const std::string& path);
// The bytes of the shard set; 0 for a file that is not a shard.
uint64_t gguf_total_size(const std::filesystem::path& path);

}  // namespace nimbo::models
