#pragma once
// A model manager that knows only the models a test adds, by name; recipe,
// provider and checkpoint are all a model has.

#include <map>
#include <optional>
#include <string>

#include "server/models/model_manager.h"

namespace nimbo::testing {

class CloudModels final : public ModelManager {
public:
    void add(const std::string& name, const std::string& recipe, const std::string& provider,
             const std::string& checkpoint) {
        ModelInfo info;
        info.name = name;
        info.recipe = recipe;
        info.cloud_provider = provider;
        if (!checkpoint.empty()) info.checkpoints["main"] = checkpoint;
        models_[name] = info;
    }
    bool model_exists(const std::string& name) const override { return models_.count(name) != 0; }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    ModelInfo get_model_info(const std::string& name) const override { return models_.at(name); }

private:
    std::map<std::string, ModelInfo> models_;
};

}  // namespace nimbo::testing
