/*
 * Flattens one model's info into a JSON object, asking the model manager only to turn component
 * names into display names.
 */
#include "server/services/model_summary.h"

#include "server/model_manager.h"

namespace nimbo {

nlohmann::json model_summary_json(const ModelManager& models, const std::string& name, const ModelInfo& info) {
    nlohmann::json components = nlohmann::json::array();
    // Order follows info.components; a model without components still gets an empty array, so the
    // member is present either way.
    for (const std::string& component : info.components) components.push_back(models.display_name(component));
    nlohmann::json out = {{"model_name", name},
                          {"checkpoint", info.checkpoint("main")},
                          {"recipe", info.recipe},
                          {"labels", info.labels},
                          {"suggested", info.suggested},
                          {"source", info.source},
                          {"registry_source", info.registry_source},
                          {"components", std::move(components)},
                          {"mmproj", info.checkpoint("mmproj")}};
    // The member is left out for a size of zero, so a reader has to test for it.
    if (info.size > 0) out["size"] = info.size;
    return out;
}

}  // namespace nimbo
