/*
 * Sends a request naming a routing collection on to the candidate its policy picks.
 * router_dispatch finds the collection, has decide evaluate the policy, and writes the target into
 * body and request, so later steps see the candidate's name. decide also hashes the opening of the
 * conversation and gives the router that key with the choice. Failures are caught in layers: one
 * inside decide yields the policy's default model, one around it a warning and no result, while a
 * residency conflict passes through both to the caller.
 */
#include "server/routes/routing/router_dispatch.h"

#include <nlohmann/json.hpp>

#include "server/core/route_request.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routing_policy/compiled_route_policy.h"
#include "server/routing_policy/cost_services.h"
#include "server/routing_policy/routing_features.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

using nlohmann::json;

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
// Keeps the system text apart from the user text: without it "ab" then "c" would hash like "a"
// then "bc".
constexpr unsigned char kUnitSeparator = 0x1F;

void feed(uint64_t& hash, const std::string& text) {
    for (const char c : text) {
        // The cast matters for bytes from 0x80 up: a signed char would be sign-extended and flip
        // the upper bits as well. The multiplication wraps modulo 2^64, as the hash intends.
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
}

// Text parts are fed in order with nothing between them, so ["ab", "c"] hashes like "abc". Parts
// without a text, such as images, add nothing.
void feed_content(uint64_t& hash, const json& content) {
    if (content.is_string()) {
        feed(hash, content.get_ref<const std::string&>());
        return;
    }
    if (!content.is_array()) return;
    for (const json& part : content) {
        if (part.is_string()) {
            feed(hash, part.get_ref<const std::string&>());
        } else if (part.is_object() && part.contains("text") && part["text"].is_string()) {
            feed(hash, part["text"].get_ref<const std::string&>());
        }
    }
}

// Stops at the first turn of the role that has content. Later turns never enter the hash, which
// keeps the key the same while a conversation grows.
void feed_first_turn(uint64_t& hash, const json& turns, const char* role) {
    for (const json& turn : turns) {
        if (!turn.is_object() || turn.value("role", std::string()) != role || !turn.contains("content")) continue;
        feed_content(hash, turn["content"]);
        return;
    }
}

// The decision for the request; a failure other than a residency conflict
// fails open to the policy's default model, saying why.
RouteDecision decide(const ServerContext& context, const ModelInfo& collection, const RouteRequest& request,
                     bool trace) {
    const std::string& model = request.model;
    const json& body = request.body;
    // Dereferenced unchecked: router_dispatch has already turned away a collection without a
    // policy.
    const CompiledRoutePolicy& stored = *collection.route_policy;
    try {
        if (!context.router) throw std::runtime_error("No model router is available");
        // Computed inside the try, so a body that makes the hashing throw also ends at the default
        // model.
        const uint64_t key = routing_conversation_key(body);
        // A policy is built for each request from the stored spec, because its services are bound
        // to this request's call record. It is a local and is gone before that record is.
        const CompiledRoutePolicy policy(
            stored.spec(),
            make_classifier_services(*context.router, policy_model_loader(context, request.call), request.call),
            make_cost_services(*context.router));
        RouteDecision decision = policy.route(RoutingFeatures::from_request(body, collection), trace);
        // Reached once the policy has decided, so a default chosen by failing open below is not
        // recorded for the conversation.
        context.router->record_routing_decision(key, decision.route_to);
        return decision;
    } catch (const RouterResidencyConflictException&) {
        throw;
    } catch (const std::exception& e) {
        const std::string& fallback = stored.spec().default_model;
        log_fail_open("Server", collection.name,
                      "Router collection dispatch failed for '" + model + "': " + e.what() + "; failing open to '" +
                          fallback + "'");
        return RouteDecision{.route_to = fallback, .default_used = true, .trace = {fail_open_entry(e.what())}};
    }
}

}  // namespace

std::optional<ModelInfo> find_router_collection(const ServerContext& context, const std::string& model) {
    if (model.empty() || !context.model_manager) return std::nullopt;
    const auto info = context.model_manager->find_model_info(model);
    if (!info || !backends::is_router_recipe(info->recipe)) return std::nullopt;
    return *info;
}

std::optional<ModelInfo> find_router_collection(const ServerContext& context, const RouteRequest& request) {
    const models::ModelLookup* lookup = request.call.looked_up(request.model);
    // Without a usable lookup the model is looked up afresh. One that names the model but holds no
    // record means it is no collection, and no second lookup is made.
    if (!lookup) return find_router_collection(context, request.model);
    if (!lookup->info || !backends::is_router_recipe(lookup->info->recipe)) return std::nullopt;
    return *lookup->info;
}

namespace {}  // namespace

std::optional<RouterDispatchResult> router_dispatch(const ServerContext& context, RouteRequest& request, bool trace) {
    if (request.model.empty()) return std::nullopt;
    std::optional<ModelInfo> collection;
    try {
        collection = find_router_collection(context, request);
    } catch (const std::exception& e) {
        LOG_WARNING("Server") << "Router collection dispatch failed for '" << log::excerpt(request.model)
                              << "': " << log::excerpt(e.what(), log::kMaxQuotedMessage);
        return std::nullopt;
    }
    return router_dispatch(context, request, trace, collection);
}

std::optional<RouterDispatchResult> router_dispatch(const ServerContext& context, RouteRequest& request, bool trace,
                                                    const std::optional<ModelInfo>& collection) {
    if (!collection) return std::nullopt;
    std::string& model = request.model;
    json& body = request.body;
    try {
        if (!collection->route_policy) {
            LOG_WARNING("Server") << "Router collection '" << collection->name << "' has no parsed routing policy";
            return std::nullopt;
        }
        // Copies the collection's name now, since `model` refers to the request's own field and is
        // overwritten with the target further down.
        RouterDispatchResult result{.collection = model};
        result.decision = decide(context, *collection, request, trace);
        result.target = result.decision.route_to;
        // Invalid UTF-8 is replaced when dumping. The default handler would throw, and the catch
        // below would then drop a decision already made.
        request.call.telemetry.route_summary =
            route_summary_json(result).dump(-1, ' ', false, json::error_handler_t::replace);
        LOG_INFO("Server") << "Router collection '" << log::excerpt(model) << "' -> '" << log::excerpt(result.target)
                           << "'";
        // Body and name change last, after the steps likelier to fail, so that a request given
        // back without a result still names its collection.
        body["model"] = result.target;
        body.erase("route_trace");
        model = result.target;
        return result;
    } catch (const RouterResidencyConflictException&) {
        throw;
    } catch (const std::exception& e) {
        LOG_WARNING("Server") << "Router collection dispatch failed for '" << log::excerpt(model)
                              << "': " << log::excerpt(e.what(), log::kMaxQuotedMessage);
        return std::nullopt;
    }
}

uint64_t routing_conversation_key(const json& body) {
    uint64_t hash = kFnvOffsetBasis;
    const std::string separator(1, static_cast<char>(kUnitSeparator));
    // A body that is no object, or has none of the fields below, gets the bare offset basis, so
    // all such requests share one key.
    if (!body.is_object()) return hash;
    const json* turns = nullptr;
    if (const auto messages = body.find("messages"); messages != body.end() && messages->is_array()) {
        turns = &*messages;
    } else if (const auto input = body.find("input"); input != body.end() && input->is_array()) {
        turns = &*input;
    }
    // A `messages` array wins over an `input` array, and either wins over `prompt`. The separator
    // is fed even when there is no system turn.
    if (turns) {
        feed_first_turn(hash, *turns, "system");
        feed(hash, separator);
        feed_first_turn(hash, *turns, "user");
        return hash;
    }
    if (const auto prompt = body.find("prompt"); prompt != body.end()) {
        // The leading separator stands for an empty system text, so the prompt "hi" gets the same
        // key as a lone user message "hi".
        feed(hash, separator);
        feed_content(hash, *prompt);
        return hash;
    }
    if (const auto input = body.find("input"); input != body.end() && input->is_string()) {
        feed(hash, separator);
        feed(hash, input->get_ref<const std::string&>());
    }
    return hash;
}

json route_summary_json(const RouterDispatchResult& result) {
    json summary = {{"collection", result.collection},
                    {"to", result.target},
                    {"matched_rule", result.decision.matched_rule},
                    {"default_used", result.decision.default_used}};
    const json& outputs = result.decision.outputs;
    if (!outputs.is_object()) return summary;
    const auto cost = outputs.find("estimated_cost");
    if (cost == outputs.end() || !cost->is_object()) return summary;
    // Lists, objects and nulls are left out, and the keys set above win: a cost member named "to"
    // would not replace the target.
    for (const auto& [key, value] : cost->items())
        if ((value.is_string() || value.is_boolean() || value.is_number()) && !summary.contains(key))
            summary[key] = value;
    return summary;
}

PolicyModelLoader policy_model_loader(const ServerContext& context, const CallRecord& call) {
    ModelLoader* loader = context.model_loader;
    // The loader is captured as a plain pointer and the call by reference, so the hook must not be
    // kept beyond the request. A missing loader throws when a model is wanted and not here, so a
    // policy that loads nothing works without one.
    return [loader, &call](const std::string& model) {
        if (!loader) throw std::runtime_error("No model loader is available");
        loader->ensure_loaded(model, json::object(), ResidencyClass::RoutingHelper, {.caller = &call.cancel});
    };
}

}  // namespace nimbo
