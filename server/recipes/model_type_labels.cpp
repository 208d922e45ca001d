/*
 * Maps labels to a model type through the mode table of the recipe catalog, with "chat" tested
 * before it so that label order cannot override it.
 */
#include "server/recipes/model_type_labels.h"

#include <algorithm>

#include "server/recipes/recipe_catalog.h"

namespace nimbo {

bool try_model_type_from_labels(const std::vector<std::string>& labels, ModelType& type) {
    if (std::find(labels.begin(), labels.end(), "chat") != labels.end()) {
        type = ModelType::Llm;
        return true;
    }
    // The mode names are exactly the deciding labels.
    for (const std::string& label : labels) {
        if (auto decided = backends::mode_to_model_type(label)) {
            type = *decided;
            return true;
        }
    }
    return false;
}

ModelType model_type_from_labels(const std::vector<std::string>& labels) {
    ModelType type = ModelType::Llm;
    // The result can be dropped, since an undecided call leaves the preset Llm.
    try_model_type_from_labels(labels, type);
    return type;
}

}  // namespace nimbo
