#include "server/backends/llamacpp/auto_tune.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "server/backends/llamacpp/context_sizing.h"
#include "server/backends/llamacpp/free_memory.h"
#include "server/backends/llamacpp/kv_cache_model.h"
#include "server/recipes/backend_ops.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace {

using namespace backends::llamacpp;

constexpr int64_t kRuleHeadContext = 2048;

std::string string_option(const models::RecipeOptions& options, const std::string& name) {
    const nlohmann::json value = options.get(name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> env_value(const char* name) {
    std::string value = utils::get_env(name);
    if (value.empty()) return std::nullopt;
    return value;
}

int64_t trained_context(const ModelInfo& model) { return std::max<int64_t>(model.max_context_window, 0); }

SizingModel sizing_model(const ModelInfo& model, const std::string& recipe) {
    return {
        .name = model.name,
        .recipe = recipe,
        .labels = model.labels,
        .draft_checkpoint = model.checkpoint("draft"),
        .main_path = model.resolved_checkpoint_path("main"),
        .mmproj_path = model.resolved_checkpoint_path("mmproj"),
        .draft_path = model.resolved_checkpoint_path("draft"),
        .size_gb = model.size,
        .trained_context = trained_context(model),
        .type = model.type,
        .devices = model.device,
        .gguf = model.gguf,
    };
}

}  // namespace

bool is_systemone_encoder(const ModelInfo& model) {
    return std::find(model.labels.begin(), model.labels.end(), "systemone") != model.labels.end() &&
           !model.gguf.causal && model.max_context_window > 0;
}

bool has_rulehead_checkpoint(const ModelInfo& model) { return !model.checkpoint("rulehead").empty(); }

bool embeds_text(const ModelInfo& model) {
    return model.type == ModelType::Embedding || has_rulehead_checkpoint(model);
}

std::string not_embedding_model_message(const std::string& model) {
    return "Model '" + model +
           "' is not an embedding model, so it cannot embed text: use a model labelled 'embeddings' (GET /v1/models "
           "lists each model's labels)";
}

int64_t resolve_auto_ctx_size(const models::RecipeOptions& options, const ModelInfo& model) {
    const std::string recipe = options.recipe.empty() ? model.recipe : options.recipe;
    if (const backends::RecipeDef* def = backends::find_recipe_def(recipe); def && !def->uses_ctx_size) return -2;
    if (!ctx_size_is_automatic(options.get("ctx_size"))) return -2;
    if (is_systemone_encoder(model)) return trained_context(model);
    if (has_rulehead_checkpoint(model)) return kRuleHeadContext;

    const std::string backend = string_option(options, recipe + "_backend");
    const std::string device = string_option(options, recipe + "_device");
    const std::string llamacpp_args = string_option(options, "llamacpp_args");
    FreeMemoryDetails details;
    const double free_gb = get_available_memory_gb(model.device, detect_gpu_vendor(backend, device), device, &details);
    const bool embedding = model.type == ModelType::Embedding;
    if (free_gb <= 0) {
        const int64_t result = fallback_context_size(trained_context(model), embedding);
        LOG_DEBUG("AutoTune") << "resolve_auto_ctx_size: " << model.name << " — no available memory budget, returning "
                              << result;
        return result;
    }
    SizingInputs in{
        .free_gb = free_gb,
        .embedding = embedding,
        .unified = details.unified,
        .ram_free_gb = details.ram_free_gb,
        .exact_layout = exact_layout_applies(recipe, llamacpp_args, string_option(options, "zunk_args"), backend),
        .cache_scale = cache_type_scale(recipe, llamacpp_args, env_value("LLAMA_ARG_CACHE_TYPE_K"),
                                        env_value("LLAMA_ARG_CACHE_TYPE_V")),
        .backend_kv_estimate_gb = backends::get_backend_ops(recipe).estimate_memory(model, free_gb),
    };
    const int64_t result = compute_auto_context_size(sizing_model(model, recipe), in);
    LOG_DEBUG("AutoTune") << "resolve_auto_ctx_size: " << model.name << " → ctx_size=" << result;
    return result;
}

}  // namespace nimbo
