#pragma once
// The short record of one model that the status page shows.

#include <string>

#include <nlohmann/json.hpp>

#include "nimbo/model_info.h"

namespace nimbo {

class ModelManager;

// {"model_name", "checkpoint", "recipe", "labels", "suggested", "source",
// "registry_source", "components" (their client-facing names), "mmproj"} and
// "size" when above zero.
nlohmann::json model_summary_json(const ModelManager& models, const std::string& name, const ModelInfo& info);

}  // namespace nimbo
