#pragma once
// What lies at a model's local paths: the GGUF shard-name rule, the bytes a
// path occupies and the rounded size a model list shows.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/recipes/model_info.h"

namespace nimbo::models {

// "<base><sep><index>-of-<count>.gguf" (sep one of "-", ".", "_"; any letter
// case) with 1 <= index <= count. Each output may be null.
bool parse_shard_suffix(const std::string& name, std::string* base, int* count, int* index);
bool is_shard_of(const std::string& name, const std::string& base, int count);

// A file's size, or the total of the regular files under a directory (links
// followed); 0 for a missing path or one that cannot be read.
uint64_t path_size(const std::filesystem::path& path);

// size = the bytes of the resolved paths (whole shard sets) in GiB, rounded to
// three decimals below 1, two below 10, else one. No bytes: size unchanged.
void compute_model_size(ModelInfo& model);

// One local file of a model.
struct ModelFileEntry {
    std::string name{};  // base file name
    std::string path{};  // absolute
    std::string role{};
    bool exists = false;
    uint64_t size_bytes = 0;  // directories summed; 0 when missing
};

// For each resolved path, in role order, its GGUF shard set (or the path
// alone) sorted by path.
std::vector<ModelFileEntry> list_model_files(const ModelInfo& model);

// What a ".download_manifest.json" says; ok only for a readable JSON object.
struct ManifestSummary {
    bool ok = false;
    std::string model_name{};
    std::vector<std::string> files{};  // string entries and the "name" of object entries
};
ManifestSummary read_download_manifest(const std::filesystem::path& path);
// The file names of every manifest below the directory written for the model, in walk order.
std::vector<std::string> manifest_files_for_model(const std::filesystem::path& directory, const ModelInfo& model);

// Adds the checkpoint's file (unchecked) or every member of its GGUF shard
// set to `out`; false when a shard set is incomplete, still downloading,
// refused by the llama.cpp check, or reaches outside repo_dir.
bool collect_checkpoint_files(const std::filesystem::path& checkpoint, const std::filesystem::path& repo_dir,
                              std::set<std::filesystem::path>& out);

}  // namespace nimbo::models
