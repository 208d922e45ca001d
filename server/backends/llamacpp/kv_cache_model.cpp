/*
 * Works out how much memory a model's KV cache needs per token from its GGUF metadata.
 * kv_bytes_per_token gives an f16 estimate, and cache_type_scale the factor for other element
 * types. For sliding-window models swa_arch_layout picks a layer pattern source, exact_swa_layout
 * turns it into separate rates for full and windowed layers, and swa_cache_tokens tells how many
 * tokens the windowed rate covers. exact_swa_layout looks at the model only; whether the server's
 * settings leave that layout in force is a separate question, answered by exact_layout_applies.
 */
#include "server/backends/llamacpp/kv_cache_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "server/recipes/backend_args.h"

namespace nimbo::backends::llamacpp {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// f16 elements (2 bytes) for K and V, both at the key width.
constexpr double kF16KvFactor = 4.0;

// The llama-server builds the memory model knows, by recipe. Mainline llama.cpp reads a file's own
// sliding-window pattern, holds to every architecture row, sizes its cache by the cache types and keeps
// the exact layout only on its default backends; the Zunk build does none of these.
struct LlamaServerBuild {
    std::string_view recipe;
    bool mainline;
};
constexpr LlamaServerBuild kLlamaServerBuilds[] = {{"llamacpp", true}, {"llamacpp-zunk", false}};

// The pointer leads into a constant table, so it stays valid; null means the recipe is not one of
// the builds listed.
const LlamaServerBuild* llama_server_build(std::string_view recipe) {
    for (const LlamaServerBuild& build : kLlamaServerBuilds) {
        if (build.recipe == recipe) return &build;
    }
    return nullptr;
}

struct ArchRow {
    std::optional<SwaArchLayout> layout;  // none: only the file's own pattern will do
    int64_t only_block_count = 0;         // the row holds only with this many layers (0: always)
    bool llamacpp_only = false;           // the row holds only for the recipe "llamacpp"
};

// An architecture missing from this table gets no exact layout, even when its file carries a
// pattern. A row without a layout therefore still matters: it admits the file's own pattern on the
// mainline build. A period of -1 goes further and accepts explicit file data on either build,
// unless the row is limited to one.
const std::map<std::string, ArchRow>& arch_rows() {
    static const std::map<std::string, ArchRow> rows = {
        {"gemma2", {SwaArchLayout{2, false, 4096}}},
        {"gemma3", {SwaArchLayout{6, false, 0}}},
        {"gemma4", {SwaArchLayout{-1, false, 0}}},
        {"gpt-oss", {SwaArchLayout{2, false, 0}}},
        {"cohere2", {SwaArchLayout{4, false, 0}}},
        {"cohere2moe", {SwaArchLayout{4, true, 0}}},
        {"olmo2", {SwaArchLayout{4, false, 0}}},
        {"exaone4", {SwaArchLayout{4, false, 4096}, 64}},
        {"granite_swa", {SwaArchLayout{-1, false, 0}, 0, true}},
        {"flint", {std::nullopt}},
    };
    return rows;
}

// Rounds up to a multiple of 256; the caller keeps `n` far enough below the int64 limit.
int64_t round_up_256(int64_t n) { return (n + 255) / 256 * 256; }

// Walks custom-argument tokens: `visit(name, value)` for every token, the value
// from "=" or else from the next token, which is then consumed. `wants_value`
// says which names take one. Stops when `visit` returns false.
template <typename WantsValue, typename Visit>
void walk_flags(const std::string& args, WantsValue wants_value, Visit visit) {
    const auto tokens = split_command_line(args, false);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const size_t eq = tokens[i].find('=');
        const std::string name = tokens[i].substr(0, eq);
        std::string value;
        // An inline value wins, even an empty one as in "--parallel=". A value taken from the next
        // token is not visited as a name afterwards, and a flag that ends the line gets an empty
        // value.
        if (eq != std::string::npos)
            value = tokens[i].substr(eq + 1);
        else if (wants_value(name) && i + 1 < tokens.size())
            value = tokens[++i];
        if (!visit(name, value)) return;
    }
}

// Decimal digits only (at least one) whose value is exactly 1; leading zeros allowed.
bool is_decimal_one(const std::string& text) {
    if (text.empty()) return false;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Leaving once the value passes 1 means it never exceeds 19, so a digit string of any
        // length cannot overflow. "001" passes, "10" does not.
        if (value > 1) return false;
    }
    return value == 1;
}

// Heads of every layer in range, their sum without overflow; false otherwise.
bool layer_heads_fit(const GgufMetadata& gguf, int64_t widest_value, int64_t& sum) {
    sum = 0;
    for (const int64_t heads : gguf.kv_heads_per_layer) {
        // Besides the range, this guarantees that heads times `widest_value` fits in 64 bits,
        // which exact_swa_layout relies on when it multiplies them. `widest_value` must be at
        // least 1, as it is the divisor.
        if (heads < 1 || heads > kInt32Max || heads > kInt64Max / widest_value) return false;
        if (__builtin_add_overflow(sum, heads, &sum)) return false;
    }
    return true;
}

// Per layer: true for a sliding-window layer; empty when no pattern can be had.
std::vector<bool> swa_pattern_of(const GgufMetadata& gguf, const SwaArchLayout& arch) {
    const int64_t layers = gguf.block_count;
    if (!gguf.swa_layer_pattern.empty()) {
        // The pattern is indexed by layer, so a list of another length is rejected, not padded or
        // cut.
        if (static_cast<int64_t>(gguf.swa_layer_pattern.size()) != layers) return {};
        return gguf.swa_layer_pattern;
    }
    // The file mentioned a pattern but yielded neither a list nor a period. The architecture's
    // built-in period might contradict it, so no pattern is returned.
    if (gguf.swa_pattern_seen && !gguf.swa_pattern_period_set) return {};
    const int64_t period = gguf.swa_pattern_period_set ? static_cast<int64_t>(gguf.swa_pattern_period) : arch.period;
    // Also turns away the -1 of rows that demand an explicit pattern.
    if (period < 0 || period > layers) return {};
    std::vector<bool> pattern(static_cast<size_t>(layers));
    // With period 6, layers 0 to 4 slide and layer 5 is full; with period 4 and `dense_first`,
    // layer 0 is full and 1 to 3 slide. Period 1 makes every layer full, which exact_swa_layout
    // then refuses.
    for (int64_t i = 0; i < layers; ++i) {
        if (period == 0)
            pattern[i] = true;
        else if (arch.dense_first)
            pattern[i] = i % period != 0;
        else
            pattern[i] = i % period < period - 1;
    }
    return pattern;
}

}  // namespace

bool is_mainline_llama_recipe(const std::string& recipe) {
    const LlamaServerBuild* build = llama_server_build(recipe);
    return build != nullptr && build->mainline;
}

double kv_bytes_per_token(const GgufMetadata& g, double* scale) {
    if (g.block_count <= 0 || g.key_length <= 0) return 0;
    // For example 256 heads over all layers at key length 128 give 256 * 128 * 4 = 131072 bytes
    // per token at share 1. An unknown head total gives 0, meaning no estimate.
    const auto flat = [&](double share) {
        return g.total_kv_heads > 0 ? static_cast<double>(g.total_kv_heads) * g.key_length * kF16KvFactor * share : 0.0;
    };
    if (g.full_attention_interval > 1) {
        // Integer division counts layers 0, n, 2n and so on: 32 layers with interval 4 give 31 / 4
        // + 1 = 8 full layers, a share of 0.25.
        const double share = static_cast<double>((g.block_count - 1) / g.full_attention_interval + 1) /
                             static_cast<double>(g.block_count);
        if (scale) *scale = share;
        return flat(share);
    }
    // Only the narrower keys of sliding layers are credited here; the bounded number of tokens
    // they hold is left to the exact layout.
    if (g.key_length_swa > 0 && g.key_length_swa < g.key_length) {
        if (!g.kv_heads_per_layer.empty() && g.swa_layer_pattern.size() == g.kv_heads_per_layer.size()) {
            double a = 0;
            double b = 0;
            for (size_t i = 0; i < g.kv_heads_per_layer.size(); ++i) {
                const double heads = static_cast<double>(g.kv_heads_per_layer[i]);
                if (heads <= 0) continue;
                // `a` sums the real widths and `b` the widths as if every layer were full. Two
                // layers of 8 heads with widths 256 and 128 give a = 3072 and b = 4096, so the
                // scale is 0.75 and the result 12288 bytes.
                a += (g.swa_layer_pattern[i] ? g.key_length_swa : g.key_length) * heads;
                b += heads * g.key_length;
            }
            if (scale && a > 0) *scale = b > 0 ? a / b : 1.0;
            return kF16KvFactor * a;
        }
        // Without matching per-layer lists the layer counts stand in. If 24 of 32 layers slide at
        // half width, the share is 0.5 * 0.75 + 0.25 = 0.625. The floor of 0.1 keeps the share
        // positive even if the file claims more sliding layers than it has. No sliding count
        // leaves the share at 1.
        double share = 1.0;
        if (g.swa_layers > 0) {
            const double s = static_cast<double>(g.swa_layers) / static_cast<double>(g.block_count);
            share = std::max(0.1, static_cast<double>(g.key_length_swa) / g.key_length * s + (1 - s));
        }
        if (scale) *scale = share;
        return flat(share);
    }
    if (scale) *scale = 1.0;
    return flat(1.0);
}

std::optional<SwaArchLayout> swa_arch_layout(const GgufMetadata& gguf, const std::string& recipe) {
    const LlamaServerBuild* build = llama_server_build(recipe);
    if (build == nullptr) return std::nullopt;
    const auto it = arch_rows().find(gguf.architecture);
    if (it == arch_rows().end()) return std::nullopt;
    // The file's own pattern is preferred before the row's layer count is tested, so that limit
    // binds only the built-in layout. The default window of 0 is harmless because the file's
    // window is known to be set.
    if (build->mainline && gguf.sliding_window > 0 && !gguf.swa_layer_pattern.empty())
        return SwaArchLayout{-1, false, 0};
    const ArchRow& row = it->second;
    if (row.only_block_count != 0 && gguf.block_count != row.only_block_count) return std::nullopt;
    if (row.llamacpp_only && !build->mainline) return std::nullopt;
    return row.layout;
}

std::optional<SwaLayout> exact_swa_layout(const GgufMetadata& g, const std::string& recipe) {
    const auto arch = swa_arch_layout(g, recipe);
    if (!arch) return std::nullopt;
    // Each of these would break the per-layer sums below: the loops index the head list by layer,
    // so its size must equal the block count, and layers that share or skip a cache do not fit a
    // plain sum over all layers.
    if (g.block_count <= 0 || g.block_count > 8192 || g.full_attention_interval > 1 || g.shared_kv_layers != 0 ||
        !g.swa_pattern_valid || !g.geometry_valid || static_cast<int64_t>(g.kv_heads_per_layer.size()) != g.block_count)
        return std::nullopt;
    // A file without a window falls back to the architecture's, such as 4096 for "gemma2"; where
    // that is 0 too, the range check ends the attempt.
    const int64_t window = g.sliding_window > 0 ? g.sliding_window : arch->default_window;
    if (window < 1 || window > kInt32Max) return std::nullopt;
    const std::vector<bool> swa = swa_pattern_of(g, *arch);
    if (swa.empty()) return std::nullopt;

    // Head width derived from the embedding, such as 4096 / 32 = 128, and used only for lengths
    // the file omits. An uneven division gives 0, which is refused below if it is needed.
    const int64_t d =
        g.head_count > 0 && g.embedding_length % g.head_count == 0 ? g.embedding_length / g.head_count : 0;
    const int64_t full_k = g.key_length > 0 ? g.key_length : d;
    const int64_t full_v = g.value_length > 0 ? g.value_length : d;
    // Sliding layers inherit the full-attention widths unless the file gives them their own.
    const int64_t swa_k = g.key_length_swa > 0 ? g.key_length_swa : full_k;
    const int64_t swa_v = g.value_length_swa > 0 ? g.value_length_swa : full_v;
    if (full_k <= 0 || full_v <= 0 || swa_k <= 0 || swa_v <= 0) return std::nullopt;

    int64_t heads_sum = 0;
    // Must run before the widest V is computed, since it is what keeps those integer products from
    // overflowing.
    if (!layer_heads_fit(g, std::max(full_v, swa_v), heads_sum)) return std::nullopt;
    if (std::none_of(swa.begin(), swa.end(), [](bool b) { return b; })) return std::nullopt;
    // The per-layer heads must agree with the total when one is known; a total of 0 is not
    // compared.
    if (g.total_kv_heads > 0 && heads_sum != g.total_kv_heads) return std::nullopt;

    // llama-server pads every layer's V to the widest layer's.
    int64_t widest_v = 0;
    for (size_t i = 0; i < swa.size(); ++i)
        widest_v = std::max(widest_v, g.kv_heads_per_layer[i] * (swa[i] ? swa_v : full_v));
    SwaLayout layout;
    layout.window = window;
    for (size_t i = 0; i < swa.size(); ++i) {
        // Two bytes per f16 element, for the padded V plus the layer's own K. With 8 heads, full
        // width 256 and sliding width 128, the widest V is 2048: a full layer costs 2 * (2048 +
        // 2048) = 8192 bytes and a sliding one 2 * (2048 + 1024) = 6144.
        const double bytes = 2.0 * (static_cast<double>(widest_v) +
                                    static_cast<double>(swa[i] ? swa_k : full_k) * g.kv_heads_per_layer[i]);
        (swa[i] ? layout.swa_bytes_per_token : layout.full_bytes_per_token) += bytes;
    }
    if (!std::isfinite(layout.full_bytes_per_token + layout.swa_bytes_per_token) || layout.swa_bytes_per_token <= 0)
        return std::nullopt;
    return layout;
}

int64_t swa_cache_tokens(const SwaLayout& layout, int64_t context) {
    // These bounds leave room for the additions and roundings that follow, so none of them can
    // overflow.
    if (context < 1 || context > kInt64Max - 256) return 0;
    if (layout.window < 1 || layout.window > kInt64Max - 4096) return 0;
    // A window of 1000 with context 32768 gives min(5096, 32768), rounded up to 5120. With context
    // 2000 the context is the smaller side and the result is 2048.
    return round_up_256(std::min(layout.window + 4096, round_up_256(context)));
}

double cache_type_bytes(const std::string& type) {
    static const std::map<std::string, double> sizes = {
        {"f16", 2},     {"bf16", 2},      {"f32", 4},      {"f8_e4m3", 1},   {"q8_0", 1.0625},
        {"q5_1", 0.75}, {"q5_0", 0.6875}, {"q4_1", 0.625}, {"q4_0", 0.5625}, {"iq4_nl", 0.5625},
    };
    const auto it = sizes.find(type);
    // The lookup is exact and minds case, so "F16" takes the fallback. That equals the largest
    // size listed, so an unrecognised name is counted at the top of the range.
    return it == sizes.end() ? 4.0 : it->second;
}

double cache_type_scale(const std::string& recipe, const std::string& llamacpp_args,
                        const std::optional<std::string>& env_cache_type_k,
                        const std::optional<std::string>& env_cache_type_v) {
    if (!is_mainline_llama_recipe(recipe)) return 1.0;
    std::string k = env_cache_type_k.value_or("f16");
    std::string v = env_cache_type_v.value_or("f16");
    const auto is_k = [](const std::string& n) { return n == "-ctk" || n == "--cache-type-k"; };
    const auto is_v = [](const std::string& n) { return n == "-ctv" || n == "--cache-type-v"; };
    // Arguments override the environment, and since the visitor always continues, the last
    // occurrence of a flag wins.
    walk_flags(
        llamacpp_args, [&](const std::string& n) { return is_k(n) || is_v(n); },
        [&](const std::string& name, const std::string& value) {
            if (is_k(name)) k = value;
            if (is_v(name)) v = value;
            return true;
        });
    // One factor covers both halves of the cache, so the larger type decides: q8_0 for K with V
    // left at f16 gives 1, and q8_0 for both gives 1.0625 / 2 = 0.53125.
    return std::max(cache_type_bytes(k), cache_type_bytes(v)) / 2.0;
}

// Errs towards false: apart from the parallel count, a listed variable or flag counts as a change
// merely by being present, even if it restates the default.
bool llama_defaults_in_force(const std::string& custom_args) {
    if (const char* parallel = std::getenv("LLAMA_ARG_N_PARALLEL"); parallel && !is_decimal_one(parallel)) return false;
    for (const char* name : {"LLAMA_ARG_SWA_FULL", "LLAMA_ARG_UBATCH", "LLAMA_ARG_CACHE_TYPE_K",
                             "LLAMA_ARG_CACHE_TYPE_V", "LLAMA_ARG_KV_UNIFIED"})
        if (std::getenv(name)) return false;

    static const std::vector<std::string> kChangesLayout = {
        "--swa-full", "--no-swa-full", "--ubatch-size",   "-ub",  "--cache-type-k", "-ctk", "--cache-type-v",
        "-ctv",       "--kv-unified",  "--no-kv-unified", "-kvu", "--override-kv"};
    const auto is_parallel = [](const std::string& n) { return n == "--parallel" || n == "-np"; };
    bool defaults = true;
    // Only the parallel flags need a value, so "-np 1" and "--parallel=1" pass while a bare "-np"
    // at the end fails. Returning `defaults` stops the walk at the first change found.
    walk_flags(custom_args, is_parallel, [&](const std::string& name, const std::string& value) {
        if (std::find(kChangesLayout.begin(), kChangesLayout.end(), name) != kChangesLayout.end() ||
            (is_parallel(name) && !is_decimal_one(value)))
            defaults = false;
        return defaults;
    });
    return defaults;
}

bool exact_layout_applies(const std::string& recipe, const std::string& llamacpp_args, const std::string& zunk_args,
                          const std::string& backend) {
    const LlamaServerBuild* build = llama_server_build(recipe);
    if (build == nullptr) return false;
    // This build is judged by its own arguments, and the backend name plays no part.
    if (!build->mainline) return llama_defaults_in_force(zunk_args);
    static const std::vector<std::string> kDefaultBackends = {"cpu", "cuda", "metal", "tessar", "vulkan"};
    if (std::find(kDefaultBackends.begin(), kDefaultBackends.end(), backend) == kDefaultBackends.end()) return false;
    return llama_defaults_in_force(llamacpp_args);
}

}  // namespace nimbo::backends::llamacpp
