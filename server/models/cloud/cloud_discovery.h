#pragma once
// The chat models a cloud provider lists itself (GET <base>/models), turned
// into model records of recipe "cloud" named "<provider>.<id>", labelled with
// their capabilities and carrying the limits and prices the provider reports.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/models/cloud/cloud_providers.h"
#include "server/recipes/model_info.h"

namespace nimbo {

// Every failure is logged and gives none; no log line holds the key. The key
// goes only to the provider's own origin: a redirect elsewhere drops the
// header that carries it, whatever its name.
std::vector<ModelInfo> discover_models(const CloudProvider& entry, const std::string& api_key);

// The parts of one listing entry.
bool is_chat_model(const nlohmann::json& entry);
ModelType model_type_from_name(const std::string& id);
// "vision", "tool-calling", "reasoning", each when found, in this order.
std::vector<std::string> capability_labels(const nlohmann::json& entry);
std::string listed_model_name(const std::string& provider, const std::string& id);
// Input and output price per million tokens; -1 when not reported.
std::pair<double, double> provider_pricing(const nlohmann::json& entry);
// Context window and output limit; 0 when not reported.
std::pair<int64_t, int64_t> provider_limits(const nlohmann::json& entry);
double price_value(const nlohmann::json& value);
int64_t positive_integer(const nlohmann::json& value);

}  // namespace nimbo
