#pragma once
// The model facts read from a GGUF header: the trained context, the attention
// geometry that sizes the KV cache, the decision head of a SystemOne model and
// capability hints. A plain value type; every integer is 0 when unknown.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbo {

struct GgufMetadata {
    std::string architecture;    // "general.architecture", the prefix of every per-architecture key
    int64_t context_length = 0;  // trained context in tokens
    int64_t block_count = 0;     // layers
    int64_t embedding_length = 0;
    int64_t total_kv_heads = 0;  // KV heads summed over all layers
    int64_t head_count = 0;
    int64_t key_length = 0;  // key width per head
    int64_t value_length = 0;
    int64_t sliding_window = 0;  // window of sliding-window (SWA) layers in tokens
    int64_t key_length_swa = 0;
    int64_t value_length_swa = 0;
    uint64_t swa_layers = 0;              // layers marked true in the pattern array
    int64_t full_attention_interval = 0;  // one full-attention layer every N layers
    uint64_t shared_kv_layers = 0;        // layers that reuse another layer's KV cache
    bool swa_pattern_seen = false;
    bool swa_pattern_valid = true;
    bool geometry_valid = true;  // every geometry key read cleanly
    bool swa_pattern_period_set = false;
    uint64_t swa_pattern_period = 0;
    bool causal = true;  // false for bidirectional encoders
    std::string decision_type;
    int64_t max_head_tokens = 0;
    bool has_vision = false;
    bool has_tool_calling = false;
    bool has_mtp = false;  // multi-token-prediction layers
    std::vector<int64_t> kv_heads_per_layer;
    std::vector<bool> swa_layer_pattern;  // per layer: true = sliding-window layer
    int64_t head_count_kv = 0;            // KV heads when the same in every layer
    bool operator==(const GgufMetadata&) const = default;
};

}  // namespace nimbo
