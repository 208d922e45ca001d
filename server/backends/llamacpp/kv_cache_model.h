#pragma once
// Bytes of KV cache per token of context, from a model's GGUF geometry: a
// generic estimate scaled by the share of full-attention layers, and the
// exact per-layer layout that llama-server uses for sliding-window (SWA)
// models, which holds only a bounded window in its SWA layers. The exact
// layout is trusted only while llama-server runs with its default cache
// settings, which this unit also decides from the environment and the
// model's custom arguments.

#include <cstdint>
#include <optional>
#include <string>

#include "nimbo/gguf_metadata.h"

namespace nimbo::backends::llamacpp {

struct SwaArchLayout {
    int64_t period = 0;          // one full-attention layer per period; 0 = every layer SWA; -1 = explicit pattern only
    bool dense_first = false;    // the full-attention layer opens each period instead of closing it
    int64_t default_window = 0;  // tokens; 0 = none
};

struct SwaLayout {
    double full_bytes_per_token = 0;  // all full-attention layers, per context token
    double swa_bytes_per_token = 0;   // all SWA layers, per cached token
    int64_t window = 0;               // tokens
};

// f16 K and V at the key width, scaled by the share of full attention; 0 when
// the geometry does not allow an estimate. `scale`, when given, receives the
// share applied (it is left alone where no share was computed).
double kv_bytes_per_token(const GgufMetadata& gguf, double* scale = nullptr);

// Whether the recipe runs mainline llama.cpp ("llamacpp"), whose quantised caches
// scale with the cache types; false for the Zunk build and every other recipe.
bool is_mainline_llama_recipe(const std::string& recipe);

// The built-in SWA layout of the architecture, for the llama.cpp recipes only.
std::optional<SwaArchLayout> swa_arch_layout(const GgufMetadata& gguf, const std::string& recipe);
// The per-layer layout, or none when any requirement of the geometry fails.
std::optional<SwaLayout> exact_swa_layout(const GgufMetadata& gguf, const std::string& recipe);
// Tokens the SWA part holds for a requested context (both rounded up to 256);
// 0 for out-of-range inputs.
int64_t swa_cache_tokens(const SwaLayout& layout, int64_t context);

// Bytes per element of a KV cache type name ("f16", "q8_0" ...); 4 for unknown names.
double cache_type_bytes(const std::string& type);
// The factor the configured cache types apply to the f16 estimate (1 for
// f16, 2 for unknown names); 1 for recipes other than "llamacpp".
double cache_type_scale(const std::string& recipe, const std::string& llamacpp_args,
                        const std::optional<std::string>& env_cache_type_k,
                        const std::optional<std::string>& env_cache_type_v);

// False when the environment (LLAMA_ARG_*) or the custom arguments change the
// cache layout llama-server would use by default.
bool llama_defaults_in_force(const std::string& custom_args);
bool exact_layout_applies(const std::string& recipe, const std::string& llamacpp_args, const std::string& zunk_args,
                          const std::string& backend);

}  // namespace nimbo::backends::llamacpp
