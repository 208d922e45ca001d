#include "server/backends/llamacpp/context_sizing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/kv_cache_model.h"
#include "server/gguf/gguf_reader.h"
#include "server/recipes/model_info.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo::backends::llamacpp {

const ReserveProfile DISCRETE_GPU_RESERVE{0.0, 1.0, 1.0, 0.05, 0.5, 1.75};
const ReserveProfile UNIFIED_GPU_RESERVE{0.08, 0.75, 10.0, 0.04, 0.5, 3.0};
const ReserveProfile HOST_RESERVE{0.05, 1.0, std::numeric_limits<double>::max(),
                                  0.05, 0.5, std::numeric_limits<double>::max()};

namespace {

constexpr double kGiB = 1073741824.0;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kUnknownTrainedCap = 32768;
constexpr int64_t kEmbeddingMinimum = 8192;
constexpr double kMtpShare = 1.07 - 1.0;
constexpr double kUnreadableDraftFactor = 1.25;

std::string fixed2(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

double clamp_to(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

double model_reserve(const ReserveProfile& p, double model_gb) {
    return clamp_to(model_gb * p.model_fraction, p.model_min_gb, p.model_max_gb);
}

// floor(gib * 2^30 / bytes), saturating at the int64 limit; 0 for unusable inputs.
int64_t tokens_that_fit(double gib, double bytes_per_token) {
    if (!finite_positive(gib) || !finite_positive(bytes_per_token)) return 0;
    const double tokens = std::floor(gib * kGiB / bytes_per_token);
    return tokens >= 9223372036854775808.0 ? kInt64Max : static_cast<int64_t>(tokens);
}

int64_t round_up_256(int64_t n) { return (n + 255) / 256 * 256; }

// Whether the configured cache types may scale the per-token figure: llama-server's
// quantised caches need head widths in blocks of 32 and equal K and V widths.
bool cache_scaling_applies(const SizingModel& m) {
    const GgufMetadata& g = m.gguf;
    return is_mainline_llama_recipe(m.recipe) && g.block_count >= 1 && g.total_kv_heads >= 1 && g.key_length >= 1 &&
           g.key_length % 32 == 0 && (g.value_length <= 0 || g.value_length == g.key_length) &&
           (g.key_length_swa <= 0 || g.key_length_swa % 32 == 0) &&
           (g.value_length_swa <= 0 || g.value_length_swa == g.key_length_swa);
}

void log_swa_heads(const GgufMetadata& g) {
    if (g.key_length_swa < 1 || g.key_length_swa >= g.key_length || g.kv_heads_per_layer.empty() ||
        g.swa_layer_pattern.size() != g.kv_heads_per_layer.size())
        return;
    int64_t swa = 0;
    int64_t full = 0;
    for (size_t i = 0; i < g.kv_heads_per_layer.size(); ++i)
        (g.swa_layer_pattern[i] ? swa : full) += g.kv_heads_per_layer[i];
    if (swa > 0 || full > 0)
        LOG_DEBUG("AutoTune") << "  SWA head breakdown: swa_heads=" << swa << ", full_heads=" << full << " ";
}

struct Estimate {
    double bytes = 0;    // per token, before cache scaling
    double scale = 1.0;  // as kv_bytes_per_token reported it
    bool estimated = false;
};

Estimate per_token_estimate(const SizingModel& m) {
    const GgufMetadata& g = m.gguf;
    Estimate e;
    if (g.block_count >= 1 && g.total_kv_heads >= 1 && g.key_length >= 1) {
        e.bytes = kv_bytes_per_token(g, &e.scale);
        e.estimated = e.scale < 1;
        log_swa_heads(g);
        return e;
    }
    const bool encoder = m.type == ModelType::Embedding || m.type == ModelType::Reranking;
    if (encoder && g.architecture.find("bert") != std::string::npos && g.block_count >= 1 && g.embedding_length >= 1)
        e.bytes = static_cast<double>(g.block_count) * static_cast<double>(g.embedding_length) * 4;
    if (e.bytes <= 0) e.bytes = size_based_bytes_per_token(m.size_gb);
    e.estimated = true;
    return e;
}

double positive_or_zero(double v) { return finite_positive(v) ? v : 0.0; }

double model_size_gb(const SizingModel& m) {
    const double files = positive_or_zero(file_size_gib(m.main_path)) + positive_or_zero(file_size_gib(m.mmproj_path)) +
                         positive_or_zero(file_size_gib(m.draft_path));
    return std::max(positive_or_zero(files), positive_or_zero(m.size_gb));
}

// Largest context whose full-attention part (rounded up to 256) and SWA part fit in `budget_gib`.
int64_t search_swa_capacity(const SwaLayout& layout, double full_bpt, double swa_bpt, double budget_gib, int64_t cap) {
    const double budget_bytes = budget_gib * kGiB;
    const auto fits = [&](int64_t t) {
        const int64_t swa_tokens = swa_cache_tokens(layout, t);
        const int64_t rounded = round_up_256(t);
        return swa_tokens >= 1 && rounded >= 1 &&
               static_cast<double>(rounded) * full_bpt + static_cast<double>(swa_tokens) * swa_bpt <= budget_bytes;
    };
    int64_t low = 0;
    int64_t high = std::min<int64_t>(cap, std::numeric_limits<int32_t>::max());
    while (low < high) {
        const int64_t mid = low + (high - low + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

}  // namespace

const ReserveProfile& reserve_profile(const MemoryPlacement& placement) {
    if (placement.gpu && placement.unified) return UNIFIED_GPU_RESERVE;
    if (placement.gpu) return DISCRETE_GPU_RESERVE;
    return HOST_RESERVE;
}

MemoryBudget compute_memory_budget(const BudgetInputs& in) {
    if (!finite_positive(in.free_gb) || !finite_positive(in.model_gb) || !finite_positive(in.bytes_per_token))
        return {};
    const ReserveProfile& p = reserve_profile({.gpu = in.gpu, .unified = in.unified});
    const bool ram_cap = &p == &UNIFIED_GPU_RESERVE && std::isfinite(in.ram_free_gb) && in.ram_free_gb >= 0;
    const double base = ram_cap ? in.ram_free_gb : in.free_gb;
    const double free_reserve = clamp_to(base * p.free_fraction, p.free_min_gb, p.free_max_gb);
    const double model_part = model_reserve(p, in.model_gb);
    const double extra = in.speculative ? 0.25 : 0.0;

    MemoryBudget out;
    out.model_gb = in.model_gb;
    out.reserve_gb = model_part + free_reserve + extra;
    double kv = in.free_gb - in.model_gb - out.reserve_gb;
    if (ram_cap)
        kv = std::min(in.free_gb - in.model_gb - model_part - extra, in.ram_free_gb - in.model_gb - out.reserve_gb);
    out.kv_budget_gb = std::max(kv, 0.0);
    out.kv_capacity_tokens = tokens_that_fit(out.kv_budget_gb, in.bytes_per_token);
    return out;
}

int64_t embedding_context_floor(int64_t trained_context) {
    return trained_context >= 1 ? std::min(trained_context, kEmbeddingMinimum) : kEmbeddingMinimum;
}

int64_t fallback_context_size(int64_t trained_context, bool embedding) {
    if (embedding) return embedding_context_floor(trained_context);
    return trained_context >= 1 && trained_context <= 4096 ? trained_context : 4096;
}

double size_based_bytes_per_token(double size_gb) {
    if (size_gb < 1) return 131072;
    if (size_gb < 3) return 229376;
    if (size_gb < 8) return 262144;
    if (size_gb < 16) return 327680;
    if (size_gb < 32) return 524288;
    if (size_gb < 64) return 655360;
    return 786432;
}

double file_size_gib(const std::string& path) {
    if (path.empty()) return 0;
    std::error_code ec;
    const auto size = std::filesystem::file_size(utils::utf8_to_path(path), ec);
    return ec ? 0.0 : static_cast<double>(size) / kGiB;
}

int64_t compute_auto_context_size(const SizingModel& m, const SizingInputs& in) {
    const int64_t fallback = fallback_context_size(m.trained_context, in.embedding);
    if (in.free_gb <= 0 && in.ram_free_gb < 0) {
        LOG_DEBUG("AutoTune") << "compute_auto_context_size: " << m.name << " — not enough memory, returning "
                              << fallback << " ";
        return fallback;
    }
    const Estimate estimate = per_token_estimate(m);
    double per_token = estimate.bytes;
    std::optional<SwaLayout> layout;
    if (in.exact_layout) layout = exact_swa_layout(m.gguf, m.recipe);
    double swa_part = 0;
    if (layout) {
        per_token = std::max(per_token, layout->full_bytes_per_token + layout->swa_bytes_per_token);
        swa_part = layout->swa_bytes_per_token;
    }
    if (per_token <= 0) return fallback;

    double scaled = per_token;
    if (cache_scaling_applies(m)) {
        scaled = per_token * in.cache_scale;
        swa_part *= in.cache_scale;
    }
    const double model_gb = model_size_gb(m);
    if (model_gb <= 0) return fallback;

    const bool mtp = has_label(m.labels, "mtp");
    bool speculative = !m.draft_checkpoint.empty();
    if (mtp) {
        scaled += per_token * kMtpShare;
        speculative = true;
    }
    if (!m.draft_path.empty()) {
        GgufMetadata draft;
        if (read_gguf_metadata(draft, m.draft_path)) {
            if (const double d = kv_bytes_per_token(draft); d > 0) scaled += d;
        } else {
            scaled *= kUnreadableDraftFactor;
        }
    }
    const double swa_bpt = layout ? swa_part * (mtp ? 1.07 : 1.0) : 0.0;
    const int64_t required = in.embedding ? embedding_context_floor(m.trained_context) : 0;
    const int64_t cap = std::max(m.trained_context > 0 ? m.trained_context : kUnknownTrainedCap, required);

    const bool gpu = (m.devices & DEVICE_GPU) != 0;
    const MemoryBudget budget =
        compute_memory_budget({in.free_gb, model_gb, scaled, gpu, speculative, in.unified, in.ram_free_gb});
    double full_bpt = scaled;
    double swa_reserve = 0;
    if (layout) {
        full_bpt = std::max(scaled - swa_bpt, 0.0);
        const ReserveProfile& p = reserve_profile({.gpu = gpu, .unified = in.unified});
        const double swa_cache_gb = static_cast<double>(swa_cache_tokens(*layout, cap)) * swa_bpt / kGiB;
        swa_reserve = std::max(model_reserve(p, model_gb + swa_cache_gb) - model_reserve(p, model_gb), 0.0);
    }

    int64_t capacity = 0;
    if (in.backend_kv_estimate_gb) {
        capacity = tokens_that_fit(*in.backend_kv_estimate_gb, scaled);
    } else if (layout) {
        const double kv = std::max(budget.kv_budget_gb - swa_reserve, 0.0);
        if (std::isfinite(kv) && std::isfinite(full_bpt) && std::isfinite(swa_bpt) && kv > 0 && swa_bpt > 0 &&
            full_bpt >= 0 && cap > 0)
            capacity = search_swa_capacity(*layout, full_bpt, swa_bpt, kv, cap);
    } else {
        capacity = budget.kv_capacity_tokens;
    }
    if (capacity <= 0) {
        LOG_DEBUG("AutoTune") << "compute_auto_context_size: " << m.name << " — no estimated KV capacity, returning "
                              << fallback;
        return fallback;
    }
    const double fixed_swa_gb = layout ? static_cast<double>(swa_cache_tokens(*layout, capacity)) * swa_bpt / kGiB : 0;
    if (capacity < required) {
        LOG_DEBUG("AutoTune") << "compute_auto_context_size: " << m.name << " — budget fits " << capacity
                              << " tokens, runtime requires " << required;
        return fallback;
    }
    const int64_t result = std::min(cap, capacity);
    const GgufMetadata& g = m.gguf;
    LOG_DEBUG("AutoTune") << "compute_auto_context_size: " << m.name << " — GGUF: " << g.architecture
                          << ", blocks=" << g.block_count << ", kv_heads=" << g.total_kv_heads
                          << ", key_len=" << g.key_length << ", swa_layers=" << g.swa_layers
                          << ", scale=" << fixed2(estimate.scale) << " | kv_cache=" << fixed2(scaled / 1048576.0)
                          << " MB/token" << (estimate.estimated ? " (est)" : "") << " | memory: " << fixed2(in.free_gb)
                          << " GiB free, " << fixed2(model_gb) << " GiB model, " << fixed2(fixed_swa_gb)
                          << " GiB fixed SWA KV, " << fixed2(budget.reserve_gb) << " GiB runtime reserve, "
                          << fixed2(budget.kv_budget_gb) << " GiB for KV | ctx=" << capacity << " → " << result << " ";
    return result;
}

bool ctx_size_is_automatic(const nlohmann::json& value) {
    if (value.is_null() || value.is_string()) return true;
    if (value.is_number_unsigned()) return false;  // never -1
    if (value.is_number_integer()) return value.get<int64_t>() == -1;
    if (value.is_number_float()) {
        // Only the integer part counts; NaN and values beyond int64 are never -1.
        const double d = value.get<double>();
        return std::isfinite(d) && std::trunc(d) == -1.0;
    }
    return true;
}

}  // namespace nimbo::backends::llamacpp
