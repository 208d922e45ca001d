#include "server/models/cloud/cloud_rows.h"

#include "server/models/store/store.h"
#include "server/recipes/recipe_catalog.h"
#include "server/recipes/recipe_options.h"
#include "server/utils/log/log.h"

namespace nimbo::models {
namespace {

constexpr const char* kTag = "CloudRows";

bool is_cloud_model_of(const ModelInfo& model, const std::string& provider) {
    return backends::recipe_trait(model.recipe, &backends::RecipeDef::remote) && model.cloud_provider == provider;
}

size_t erase_provider(std::map<std::string, ModelInfo>& models, const std::string& provider) {
    return std::erase_if(models, [&](const auto& entry) { return is_cloud_model_of(entry.second, provider); });
}

}  // namespace

CloudRows::CloudRows(ModelStore* store, Lister lister) : store_(store), lister_(std::move(lister)) {}

size_t CloudRows::refresh(const std::string& provider) {
    if (provider.empty() || !lister_) return 0;
    std::vector<ModelInfo> rows = lister_(provider);
    ModelStore::Write write(*store_);
    auto& models = write.models();
    erase_provider(models, provider);
    size_t added = 0;
    for (ModelInfo& row : rows) {
        if (!backends::recipe_trait(row.recipe, &backends::RecipeDef::remote) || row.name.empty()) continue;
        if (const auto held = models.find(row.name); held != models.end()) {
            LOG_INFO(kTag) << "Cloud discovery for '" << provider << "' skipping '" << row.name
                           << "': name already held (recipe=" << held->second.recipe << ")";
            continue;
        }
        row.recipe_options = RecipeOptions("cloud", nlohmann::json::object());
        const std::string name = row.name;
        models.emplace(name, std::move(row));
        ++added;
    }
    LOG_INFO(kTag) << "Refreshed cloud models for provider '" << provider << "': " << added << " model(s)";
    write.commit();
    return added;
}

size_t CloudRows::evict(const std::string& provider) {
    if (provider.empty()) return 0;
    ModelStore::Write write(*store_);
    const size_t removed = erase_provider(write.models(), provider);
    if (removed != 0) LOG_DEBUG(kTag) << "Evicted " << removed << " cloud model(s) for provider '" << provider << "'";
    write.commit();
    return removed;
}

size_t CloudRows::count(const std::string& provider) const {
    const auto snap = store_->current_snapshot();
    size_t n = 0;
    for (const auto& [name, model] : snap->models) n += is_cloud_model_of(model, provider);
    return n;
}

}  // namespace nimbo::models
