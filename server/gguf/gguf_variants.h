#pragma once
// The installable quantizations of a GGUF repository or folder: its file
// list grouped into one variant per quantization (a file, a run of numbered
// shards, or a folder), named by the quantization token and ordered by a
// fixed preference, each paired with a matching draft model when the files
// include one. Pure computation on names.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nimbo::models {

struct GgufVariant {
    std::string name{};                // the quantization token as a rule ("Q4_K_M")
    std::string quant{};               // the token in upper case; empty when none
    std::string primary_file{};        // the first of files
    std::string draft_file{};          // the paired draft model; empty when none
    std::vector<std::string> files{};  // relative paths, ascending
    bool sharded = false;
    uint64_t size_bytes = 0;
};

struct GgufVariantSet {
    std::vector<GgufVariant> variants{};  // preference order
    std::vector<std::string> mmproj_files{};
    std::vector<std::string> draft_files{};
};

enum class DraftKind : int32_t { None = 0, Mtp = 1, Dflash = 2 };

// Names are relative paths with "/" separators; a file missing from sizes counts 0.
GgufVariantSet group_gguf_variants(const std::vector<std::string>& names,
                                   const std::vector<std::pair<std::string, uint64_t>>& sizes);

// The leftmost quantization token of the name, in upper case.
bool find_quant_token(const std::string& name, std::string& out);
std::string gguf_quant_of(const std::string& name);
// The bit width of the token of the name's last component; 0 without one.
int quant_bits_of(const std::string& name);
// Q4_K_M 1, UD-Q4_K_XL 2, Q8_0 3, Q4_0 4, anything else 100.
int quant_preference_rank(const std::string& token);
DraftKind draft_kind_of(const std::string& path);
bool is_draft_file(const std::string& path);
std::string file_basename(const std::string& path);
std::vector<std::string> dir_components(const std::string& path);
size_t shared_dir_depth(const std::string& a, const std::string& b);
std::string pick_draft_file(const GgufVariant& variant, const std::vector<std::string>& draft_paths);

}  // namespace nimbo::models
