#pragma once
// vLLM's argument policy: how an argument string (a family or model entry of
// the model configuration file, or the user's "vllm_args") is read into
// flags with values, which flags the load sets itself and nobody may give,
// how a later layer overrides an earlier one, and how the merged list becomes
// command-line tokens. Also the two launch decisions taken from the GPU the
// engine runs on: eager mode, AWQ handling and a default KV-cache budget, and
// the memory fraction derived from free video memory.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace nimbo::backends::vllm {

// One argument: the flag (the text before any "=") and its values, in order.
struct VllmArg {
    std::string flag;
    std::vector<std::string> values{};
    bool operator==(const VllmArg&) const = default;
};
using VllmArgs = std::vector<VllmArg>;

// The six flags the load always sets itself, compared exactly.
const std::set<std::string>& vllm_managed_flags();

// A flag token: at least two characters, a leading dash, not a negative
// number ("-1", "-.5") and not exactly "--".
bool is_vllm_flag_token(const std::string& token);

// The argument list of a string; `where` names its origin in the messages.
// Throws std::runtime_error "Invalid vLLM argument '<token>' in <where>:
// expected a flag beginning with '-'" or "vLLM argument '<flag>' in <where>
// is managed by Nimbari and cannot be overridden". "" gives an empty list.
VllmArgs parse_vllm_args(const std::string& text, const std::string& where);

// "tool_parser", "tool_choice", "quantization" and "memory_budget" for the
// flags that share a setting; "flag:" + the flag for every other one.
std::string vllm_arg_key(const std::string& flag);

// Merges the next layer into the accumulated list in place: a later value of
// a key replaces the earlier ones (a pass-through flag repeated within one
// layer is collected instead), and a bare flag removes its bare "--no-" form
// and the reverse.
void merge_vllm_args(VllmArgs& accumulated, const VllmArgs& layer);

// Each flag followed by its values, in list order.
std::vector<std::string> flatten_vllm_args(const VllmArgs& args);

struct VllmTargetPolicy {
    bool enforce_eager = false;            // the load adds --enforce-eager
    bool awq_overrides = false;            // the load applies its AWQ quantization and dtype handling
    bool default_kv_cache_budget = false;  // the load adds its own KV-cache budget
    bool operator==(const VllmTargetPolicy&) const = default;
};

// What the target policy reads of a load.
struct VllmTarget {
    std::string gpu_target{};        // the GPU family; empty without a GPU
    bool has_memory_budget = false;  // the arguments give a memory budget of their own
    bool enforce_eager = false;      // the configuration asks for --enforce-eager
};

// A "kv21" data-centre target keeps the configuration's eager flag and adds
// nothing; every other target, an empty one (no GPU) included, runs eager
// with the AWQ handling and, without a budget in the arguments, the default one.
VllmTargetPolicy vllm_target_policy(const VllmTarget& target);

// The fraction for --gpu-memory-utilization: five points below the free
// share, cut to whole percent; -1 (leave vLLM's default) when nearly all is
// free (0.92 or more), when the numbers make no sense, or when the fraction
// would give 4 GiB or less.
double gpu_memory_utilization_for(uint64_t free_bytes, uint64_t total_bytes);

}  // namespace nimbo::backends::vllm
