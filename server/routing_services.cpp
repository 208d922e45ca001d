/*
 * Builds a CostInfo from a model record, preferring the record's own prices and falling back to
 * its extra keys; values that do not fit leave their field unset.
 */
#include "server/routing_services.h"

#include <nlohmann/json.hpp>

namespace nimbo {

namespace {

std::optional<double> row_number(const ModelInfo& model, const std::string& key) {
    const auto it = model.extra.find(key);
    if (it == model.extra.end() || !it->second.is_number()) return std::nullopt;
    const double value = it->second.get<double>();
    return value >= 0 ? std::optional<double>(value) : std::nullopt;
}

// The sign decides, not the presence of a row: own 0 is kept as a price of zero, while own -1 with
// a row value of 3 gives 3.
std::optional<double> own_or_row(double own, const ModelInfo& model, const std::string& key) {
    return own >= 0 ? std::optional<double>(own) : row_number(model, key);
}

}  // namespace

CostInfo cost_info_from_model(const ModelInfo& model) {
    CostInfo cost;
    cost.cost_input_per_million = own_or_row(model.cost_input_per_million, model, "cost_input_per_million");
    cost.cost_output_per_million = own_or_row(model.cost_output_per_million, model, "cost_output_per_million");
    if (const auto it = model.extra.find("cost_tier"); it != model.extra.end() && it->second.is_string()) {
        const std::string tier = it->second.get<std::string>();
        // The match is exact and case-sensitive, so "Low" leaves the tier unset.
        if (tier == "free" || tier == "low" || tier == "medium" || tier == "high") cost.cost_tier = tier;
    }
    cost.latency_ms_hint = row_number(model, "latency_ms_hint");
    return cost;
}

}  // namespace nimbo
