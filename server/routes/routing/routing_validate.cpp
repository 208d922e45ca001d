// POST routing/validate: the decision a routing policy makes for a prompt,
// traced condition by condition, and the policy as evaluated, with the
// "routing.router" shorthand expanded. Nothing is registered and the prompt
// never reaches the chosen candidate; models load only when a condition of
// the posted policy needs one, as routing helpers.

#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/core/route_schemas.h"
#include "server/routes/routing/router_dispatch.h"
#include "server/routes/routing/router_routes.h"
#include "server/routing_policy/compiled_route_policy.h"
#include "server/routing_policy/route_policy.h"
#include "server/routing_policy/routing_features.h"
#include "server/service_errors.h"

namespace nimbo {

namespace {

const RouteArg kPolicyArg =
    body_arg("policy", kObjectSchema,
             "A `collection.router` policy document (`version`, `recipe`, `components`, `routing`); `model_name` is "
             "accepted but not required for validation.",
             {.required = true});
const RouteArg kPromptArg =
    body_arg("prompt", kStringSchema, "The prompt text to route. Defaults to the empty string.");
const RouteArg kHasImagesArg =
    body_arg("has_images", kBooleanSchema, "Simulate a request carrying image input. Defaults to `false`.");
const RouteArg kHasToolsArg =
    body_arg("has_tools", kBooleanSchema, "Simulate a request carrying tool definitions. Defaults to `false`.");
const RouteArg kMetadataArg =
    body_arg("metadata", kStringMapSchema, "String-valued metadata pairs matched by `metadata` conditions.");

const RouteErrorDoc kInvalidPolicyError{ErrorKind::InvalidRequest, "",
                                        "`policy` is invalid or internally inconsistent"};

json response_schema() {
    return object_schema(
        {{"decision", described(kObjectSchema,
                                "The routing decision for the prompt, with the per-condition `trace` included. See "
                                "Routing for the decision object.")},
         {"normalized_policy",
          described(kObjectSchema, "The policy as evaluated, with any `routing.router` shorthand expanded.")}},
        {"decision", "normalized_policy"});
}

// Names are taken as written and no model facts are read, so a policy can be
// tried before its models are downloaded; components must still be declared.
RoutePolicyHooks validation_hooks() {
    RoutePolicyHooks hooks;
    // Gives every name back and never an empty result, so no policy is turned down because a name
    // cannot be resolved.
    hooks.resolve_name = [](const std::string& name) -> std::optional<std::string> { return name; };
    hooks.require_declared_components = true;
    return hooks;
}

// Builds the features from the simulated arguments, where a routed request has them taken from its
// body by RoutingFeatures::from_request.
RoutingFeatures prompt_features(const RouteRequest& request) {
    RoutingFeatures features;
    if (request.has_arg(kPromptArg)) features.text = request.get(kPromptArg).get<std::string>();
    // Both lengths are the string's size in bytes, so "né" counts as 3 in UTF-8. Without a prompt
    // both are 0.
    features.chars = features.total_chars = features.text.size();
    // Presence is tested before the value is read, so a flag that was not sent counts as false.
    features.has_images = request.has_arg(kHasImagesArg) && request.get(kHasImagesArg).get<bool>();
    features.has_tools = request.has_arg(kHasToolsArg) && request.get(kHasToolsArg).get<bool>();
    // Each value must be a string, as the argument's schema says; get<std::string>() throws on
    // another kind.
    if (request.has_arg(kMetadataArg))
        for (const auto& [key, value] : request.get(kMetadataArg).items())
            features.metadata[key] = value.get<std::string>();
    return features;
}

// Of the errors listed, the handler writes the invalid policy and the residency conflict itself,
// one from each of its catch blocks.
RouteSpec routing_validate_spec() {
    return RouteSpec{.id = "router.routing_validate",
                     .methods = {"POST"},
                     .paths = {"routing/validate"},
                     .experimental = true,
                     .args = {kPolicyArg, kPromptArg, kHasImagesArg, kHasToolsArg, kMetadataArg},
                     .responses = {{ResponseFormat::Json, response_schema()}},
                     .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kInvalidPolicyError,
                                kResidencyConflictError},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Json};
}

void handle_routing_validate(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // Read before the try, so a failure over these arguments is not reported as an invalid policy.
    const RoutingFeatures features = prompt_features(request);
    try {
        const json& document = request.get(kPolicyArg);
        json effective_routing;
        // Fills effective_routing with the routing section as evaluated, which goes into the
        // answer below.
        RoutePolicySpec parsed = parse_route_policy(document, validation_hooks(), &effective_routing);
        // Stays default-constructed when there is no context or router; the policy is still built
        // and run.
        ClassifierServices services;
        if (ctx && ctx->router)
            services = make_classifier_services(*ctx->router, policy_model_loader(*ctx, request.call), request.call);
        // Takes over the parsed spec and the services, so neither may be used after this. The cost
        // services are empty, unlike those decide passes, so no cost data comes from the router
        // here.
        const CompiledRoutePolicy policy(std::move(parsed), std::move(services), CostServices{});
        // Traces unconditionally, because the trace is part of the documented answer. The decision
        // is not recorded with the router, so trying a policy leaves its memory of conversations
        // as it was.
        const RouteDecision decision = policy.route(features, true);
        // Works on a copy of the posted document and replaces `routing` alone; other members, such
        // as `version` or `components`, come back as they were sent.
        json normalized = document;
        normalized["routing"] = std::move(effective_routing);
        const json answer = {{"decision", route_decision_json(decision)}, {"normalized_policy", normalized}};
        write_json_answer(response, 200, answer);
    } catch (const RouterResidencyConflictException& e) {
        // Kept apart from the general case because a conflict comes from what the server has
        // loaded and says nothing about the policy's validity.
        write_openai_error(response, kResidencyConflictError, e.what(), "router_residency_conflict");
    } catch (const std::exception& e) {
        // Covers failures while parsing and while evaluating alike. Nothing fails open to a
        // default model here: the caller gets the reason and no decision.
        write_plain_error(response, kInvalidPolicyError, std::string("Invalid routing policy: ") + e.what());
    }
}

}  // namespace

RouteRecord make_routing_validate_route() {
    // Sets the spec and the handler alone, so the work specific to this route happens in
    // handle_routing_validate.
    return {.spec = routing_validate_spec(), .handle = handle_routing_validate};
}

void register_router_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add(make_routing_validate_route(), context);
}

}  // namespace nimbo
