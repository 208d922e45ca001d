#pragma once
// What a routing decision says a candidate costs ("estimated_cost"): the
// model's price, tier and latency hint from its catalog record, through one
// process-wide cache keyed by model name that empties itself whenever the
// model set's generation moves on. The cache and the set of candidates whose
// failing lookup was logged each have their own mutex; lookups run unlocked.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/routing_policy/routing_services.h"

namespace nimbo {

class Router;

// May be empty (no cost_of): decisions then carry no estimate.
struct CostServices {
    std::function<CostInfo(const std::string& model)> cost_of{};
};

// The model's CostInfo, nothing set for a model the set lacks; may throw.
using CostLookup = std::function<CostInfo(const std::string& model)>;
// The model set's generation.
using ModelSetGeneration = std::function<uint64_t()>;

// cost_of: the cached lookup; a throwing lookup stores nothing and passes.
CostServices make_cost_services(CostLookup lookup, ModelSetGeneration generation);
// Over Router::find_model_info and Router::model_set_generation; the router outlives it.
CostServices make_cost_services(Router& router);

// "CostServices::cost_of threw for candidate '<name>': <text> (further throws
// for this candidate suppressed)", once per candidate for the process's life.
void log_cost_of_failure_once(const std::string& candidate, const std::string& text);

}  // namespace nimbo
