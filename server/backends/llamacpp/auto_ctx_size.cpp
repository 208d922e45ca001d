#include "server/backends/llamacpp/auto_ctx_size.h"

#include <algorithm>

#include "server/backends/llamacpp/context_sizing.h"
#include "server/backends/llamacpp/free_memory.h"
#include "server/backends/recipe_catalog.h"

namespace nimbo::backends::llamacpp {
namespace {

std::string path_of(const ModelInfo& model, const std::string& role) {
    const auto it = model.resolved_paths.find(role);
    return it == model.resolved_paths.end() ? std::string() : it->second;
}

SizingModel sizing_model(const ModelInfo& model) {
    return SizingModel{.name = model.name,
                       .recipe = model.recipe,
                       .labels = model.labels,
                       .draft_checkpoint = model.checkpoint("draft"),
                       .main_path = path_of(model, "main"),
                       .mmproj_path = path_of(model, "mmproj"),
                       .draft_path = path_of(model, "draft"),
                       .size_gb = model.size,
                       .trained_context = model.max_context_window,
                       .type = model.type,
                       .devices = model.device,
                       .gguf = model.gguf};
}

}  // namespace

int64_t resolve_auto_ctx_size(const models::RecipeOptions& options, const ModelInfo& model) {
    const RecipeDef* def = find_recipe_def(model.recipe);
    if (def == nullptr || !def->uses_ctx_size) return -2;
    if (!ctx_size_is_automatic(options.get("ctx_size"))) return -2;
    const bool embedding = model.type == ModelType::Embedding;
    const double free_gb = get_available_memory_gb(model.device, GpuVendor::None, "");
    if (free_gb <= 0) return std::max<int64_t>(1, fallback_context_size(model.max_context_window, embedding));
    SizingInputs inputs;
    inputs.free_gb = free_gb;
    inputs.embedding = embedding;
    return std::max<int64_t>(1, compute_auto_context_size(sizing_model(model), inputs));
}

}  // namespace nimbo::backends::llamacpp
