#pragma once
// How a text request naming a "collection.router" model reaches the candidate
// its routing policy picks. The chat completions, completions and responses
// routes call router_dispatch from their validate step, after the model name
// is resolved and before anything loads: it evaluates the collection's policy
// on the request, records the decision with the Router, rewrites the body's
// "model" and the route's model name to the candidate, and hands back the
// decision, which the route framework writes as the "x-nimbari-route" header
// and the "x_nimbari_route" field. A policy that fails while it decides fails
// open to its default model, with the reason in the decision's trace.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_decision.h"
#include "server/recipes/model_info.h"
#include "server/routing_policy/classifier_services.h"
#include "server/server_context.h"

namespace nimbo {

struct RouteRequest;

// The model's record when the name is not empty, the model exists and its
// recipe is "collection.router"; lookup failures propagate.
std::optional<ModelInfo> find_router_collection(const ServerContext& context, const std::string& model);
// The same for the request's model, from the record its route looked up
// while that lookup still names it (CallRecord::looked_up).
std::optional<ModelInfo> find_router_collection(const ServerContext& context, const RouteRequest& request);

// Nothing (and no change) for a request with an empty model name or a model
// that is no routing collection (found as find_router_collection(context,
// request) finds it); a failing lookup is logged as a warning and gives
// nothing. Otherwise rewrites the request's model and its body's "model" to
// the chosen candidate and removes the body's "route_trace"; the policy's
// model calls are made for the request's call record. A residency conflict of
// a policy model passes (the route answers 409).
std::optional<RouterDispatchResult> router_dispatch(const ServerContext& context, RouteRequest& request, bool trace);
// The same with the collection already looked up (none: nothing to route).
std::optional<RouterDispatchResult> router_dispatch(const ServerContext& context, RouteRequest& request, bool trace,
                                                    const std::optional<ModelInfo>& collection);

// FNV-1a over the first system and first user message (or the prompt, or a
// string input): the key under which the Router tells whether a conversation
// switched candidates.
uint64_t routing_conversation_key(const nlohmann::json& body);

// {"collection", "to", "matched_rule", "default_used"} and the scalar members
// of the outputs' "estimated_cost" object that do not clash.
nlohmann::json route_summary_json(const RouterDispatchResult& result);

// The load hook of policy models: loads a model with routing-helper residency
// for the request of `call`, which outlives the hook.
PolicyModelLoader policy_model_loader(const ServerContext& context, const CallRecord& call);

}  // namespace nimbo
