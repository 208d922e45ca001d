#pragma once
// What the routing services know of a model's price and speed, read from its
// catalog record.

#include <optional>
#include <string>

#include "nimbo/model_info.h"

namespace nimbo {

struct CostInfo {
    std::optional<std::string> cost_tier{};  // "free", "low", "medium" or "high"
    std::optional<double> cost_input_per_million{};
    std::optional<double> cost_output_per_million{};
    std::optional<double> latency_ms_hint{};
};

// The record's own prices when 0 or more, else the row's keys of the same
// names; values of the wrong type or below 0 leave a field unset. Never throws.
CostInfo cost_info_from_model(const ModelInfo& model);

}  // namespace nimbo
