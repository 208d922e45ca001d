#pragma once
// Automatic context sizing: the largest context whose KV cache fits in the
// memory free on the model's device once the weights, a runtime reserve and
// any draft model are accounted for, never above the trained context. Memory
// is GiB (2^30 bytes) as doubles; contexts and token counts are int64. No
// state, no locks, no exceptions: every missing input ends in a fallback.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/device_type.h"
#include "nimbo/gguf_metadata.h"
#include "nimbo/model_type.h"

namespace nimbo::backends::llamacpp {

struct MemoryBudget {
    double model_gb = 0;
    double reserve_gb = 0;    // runtime reserve
    double kv_budget_gb = 0;  // left for the KV cache
    int64_t kv_capacity_tokens = 0;
};

struct ReserveProfile {
    double free_fraction;
    double free_min_gb;
    double free_max_gb;
    double model_fraction;
    double model_min_gb;
    double model_max_gb;
};

// GPU models with dedicated memory, GPU models on unified memory, and CPU / NPU models.
extern const ReserveProfile DISCRETE_GPU_RESERVE;
extern const ReserveProfile UNIFIED_GPU_RESERVE;
extern const ReserveProfile HOST_RESERVE;

// Where a model's weights and cache live: on a GPU or not, and in memory the
// GPU shares with the host or not.
struct MemoryPlacement {
    bool gpu = false;
    bool unified = false;
};
// The profile of a placement: a GPU's on unified or on dedicated memory, else the host's.
const ReserveProfile& reserve_profile(const MemoryPlacement& placement);

struct BudgetInputs {
    double free_gb = 0;
    double model_gb = 0;
    double bytes_per_token = 0;
    bool gpu = false;
    bool speculative = false;  // a draft model or multi-token prediction
    bool unified = false;
    double ram_free_gb = -1;  // free system RAM, -1 when unknown; caps unified devices
};

// All zero when the free memory, the model size or the bytes per token are not finite positive numbers.
MemoryBudget compute_memory_budget(const BudgetInputs& in);

// The facts of a model that sizing reads.
struct SizingModel {
    std::string name;  // for the log
    std::string recipe;
    std::vector<std::string> labels;
    std::string draft_checkpoint;
    // Resolved local files; empty when the model has none of that role.
    std::string main_path;
    std::string mmproj_path;
    std::string draft_path;
    double size_gb = 0;
    int64_t trained_context = 0;  // 0 when unknown
    ModelType type = ModelType::Llm;
    DeviceType devices = DEVICE_NONE;
    GgufMetadata gguf;
};

struct SizingInputs {
    double free_gb = 0;
    bool embedding = false;
    bool unified = false;
    double ram_free_gb = -1;
    bool exact_layout = false;  // llama-server runs with its default cache settings
    double cache_scale = 1.0;   // from the configured KV cache types
    // GiB the KV cache may use by the recipe's own estimate, when it has one.
    std::optional<double> backend_kv_estimate_gb{};
};

// The context to run the model with (at least 1).
int64_t compute_auto_context_size(const SizingModel& model, const SizingInputs& in);
// The context used without a memory figure: embedding_context_floor for
// embedding models, else the trained context up to 4096, else 4096.
int64_t fallback_context_size(int64_t trained_context, bool embedding);

// The least context an embedding model runs with: 8192 tokens, or its trained
// context when that is known and smaller, since a longer one only costs
// memory and gives inputs past the trained length no meaningful vectors.
int64_t embedding_context_floor(int64_t trained_context);

// Bytes per token when a model has no usable geometry, by its size.
double size_based_bytes_per_token(double size_gb);

// The file's size / 2^30; 0 for an empty path or an unreadable size.
double file_size_gib(const std::string& path);

// Whether a "ctx_size" option value leaves the choice to sizing: -1 (as any
// number whose integer part is -1), null or a text such as "auto". Numbers
// are range-checked before any conversion, so huge values simply count as explicit.
bool ctx_size_is_automatic(const nlohmann::json& value);

}  // namespace nimbo::backends::llamacpp
