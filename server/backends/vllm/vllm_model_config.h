#pragma once
// The shipped vLLM model configuration (resources/vllm_model_config.json):
// extra engine arguments per model family (found by a pattern on the
// checkpoint, or named by a model entry) and per model, resolved at every
// load together with the user's "vllm_args" into one argument list and the
// facts about it the load needs.
//
// The file is read, never written or moved: a file that cannot be used as a
// whole (missing, not JSON, not an object, another schema version, a switch
// that is not a boolean) is ignored with a warning, and one bad family, model
// entry or checkpoint pattern is skipped with a warning naming it, so a load
// always goes on with what is sound. Only the user's own arguments fail a load.
// Nothing is cached; the functions keep no state.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo::backends::vllm {

struct ResolvedVllmConfig {
    std::vector<std::string> args{};  // family, then model, then user arguments, without --enforce-eager
    bool has_memory_budget = false;   // --kv-cache-memory-bytes or --gpu-memory-utilization
    bool has_dtype = false;
    bool enforce_eager = false;  // some layer gave --enforce-eager
    bool has_quantization = false;
    std::string quantization{};        // the first value of --quantization
    std::string speculative_config{};  // compact JSON; empty when none
};

// The document when it can be used at all, else an empty object (after a
// warning naming the path and why). Never throws for the file's content.
nlohmann::json load_vllm_model_config(const std::string& path);

// The configuration of one model from a document of load_vllm_model_config.
// Throws std::runtime_error for the user's arguments (the argument policy's
// messages, with the origin "vllm_args") and for a document that is not an
// object or has another schema version; the file's own faults are skipped.
ResolvedVllmConfig resolve_vllm_model_config(const std::string& model_name, const std::string& checkpoint,
                                             const nlohmann::json& document, const std::string& user_args);

// The name of the first family, in byte order of the names (only names after
// `after` when it is given), with a checkpoint_regex that matches somewhere in
// the checkpoint; families that are not objects or have no "match" array are
// passed over, and a pattern that does not compile is skipped with a warning.
// Patterns are RE2, case-sensitive.
std::optional<std::string> match_vllm_family(const nlohmann::json& document, const std::string& checkpoint,
                                             const std::string& after = {});

}  // namespace nimbo::backends::vllm
