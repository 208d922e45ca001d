#pragma once
// The size limits of a routing policy. A policy comes from outside (the
// validate route, a collection's registration) and is compiled at every start,
// so its size is bounded before any rule is parsed: a document past a limit
// costs no more than reading it, and one within the limits no more than its
// checks, each linear in the document or bounded by a product of two limits.

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

struct RoutePolicyLimits {
    std::size_t candidates = 1000;  // the router shorthand makes one rule per candidate
    std::size_t rules = 1000;
    std::size_t conditions = 10000;    // leaf conditions of every rule, together
    std::size_t keywords = 5000;       // items of every keywords_any and keywords_all, together
    std::size_t patterns = 100;        // regex conditions
    std::size_t pattern_bytes = 1024;  // bytes of one regex
    // Labels, choice options and score levels, concepts and their reference
    // phrases of every classifier, together.
    std::size_t labels = 1000;
};

// The limits every policy is held to.
const RoutePolicyLimits& route_policy_limits();

// Refuses, with std::invalid_argument naming the member and the limit, a
// routing section (as written) past `limits`. Members of the wrong type are
// left to the parse, which names them; expressions deeper than the parse
// allows are not looked into.
void check_route_policy_limits(const nlohmann::json& routing, const RoutePolicyLimits& limits = route_policy_limits());

}  // namespace nimbo
