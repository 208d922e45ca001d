#pragma once
// One answer of a model-name lookup: the model found and the name to show it under.

#include <memory>
#include <string>

#include "server/recipes/model_info.h"

namespace nimbo::models {

struct ModelMatch {
    std::string resolved_name{};
    std::string display_name{};
    std::shared_ptr<const ModelInfo> info{};  // keeps its snapshot alive
    bool via_alias = false;
};

}  // namespace nimbo::models
