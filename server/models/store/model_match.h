#pragma once
// One answer of a model-name lookup: the model found and the name to show it
// under; and a request's reading of the name it sends, made once.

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

// A requested name read from one snapshot of the set, once per request, for
// every later look at the model on the request's path: the name the request
// goes on with (an alias's target key, or the name as sent, without a
// ":latest" that names no model), the name index's key for it, which the
// router knows its server by, and the record under that key.
struct ModelLookup {
    std::string name{};
    std::string key{};                        // `name` when the index has no entry for it
    std::shared_ptr<const ModelInfo> info{};  // null when the set holds no model under `key`
};

}  // namespace nimbo::models
