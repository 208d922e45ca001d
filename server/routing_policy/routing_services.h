#pragma once
// What the routing services know of a model's price and speed, read from its
// catalog record.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/recipes/model_info.h"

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

// The set fields of the cost under "cost_tier", "cost_input_per_million",
// "cost_output_per_million", "latency_ms_hint"; {} when none is set.
nlohmann::json cost_info_to_json(const CostInfo& cost);

// Applies a chat body's thinking switches: "enable_thinking" false (or, when
// that is no boolean, "thinking" false or {"type": "disabled"}) sets
// "reasoning_effort" "none", "chat_template_kwargs"."enable_thinking" false
// and puts "/no_think" before the last user message with text content. Both
// switches are removed from the body in every case. True when anything changed.
bool set_request_thinking(nlohmann::json& body);

}  // namespace nimbo
