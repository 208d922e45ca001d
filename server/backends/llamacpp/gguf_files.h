#pragma once
// The one GGUF file a llama.cpp model runs from, chosen inside a model-hub
// repository folder (refs/main, snapshots/<revision>/...) or a plain folder
// by the variant text after the checkpoint's ':' (a quantization, a file
// name, or nothing). Reads the file system only; nothing is kept.

#include <string>
#include <vector>

namespace nimbo::backends::llamacpp {

// The chosen file; empty when nothing suits (a hub folder without a current
// revision, no GGUF file, no file of the variant, an ambiguous match); the
// folder text unchanged when it does not exist or holds nothing to search
// (a single model file, for one). Searches the current snapshot first, then
// the whole repository.
std::string resolve_local_gguf(const std::string& folder, const std::string& variant);

// Every ".gguf" file below `search` (any case; never an "mmproj" file, never
// in a snapshot that still has its ".download_manifest.json"), byte-wise
// sorted. Empty for an empty or missing search folder.
std::vector<std::string> list_local_gguf_files(const std::string& snapshots, const std::string& search);

// The file lies in a folder directly below `snapshots` that holds ".download_manifest.json".
bool snapshot_has_download_manifest(const std::string& snapshots, const std::string& file);

struct VariantContext {
    std::string variant;
    std::string variant_lower;
    std::string repository;  // the folder relative paths are taken from
};

// One file of the list for the variant: the first for "" or "*"; the exact
// file name for a variant holding ".gguf"; else a name suffix, a folder, or
// (exactly one) quantization token match. Empty otherwise.
std::string resolve_gguf_variant(const VariantContext& context, const std::vector<std::string>& files);

// Back-slashes to '/', and "snapshots/<revision>/" dropped from the front.
std::string snapshot_relative_name(const std::string& relative);

}  // namespace nimbo::backends::llamacpp
