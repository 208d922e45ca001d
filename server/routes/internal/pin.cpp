// POST /internal/pin: pins or unpins a loaded model without reloading it.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/routes/internal/internal_routes.h"

namespace nimbo {

namespace {

const RouteArg kPinnedArg =
    body_arg("pinned", kBooleanSchema, "`true` pins the model; `false` unpins it.", {.required = true});
// Also covers a server without a router, where the handler throws the not-loaded exception itself.
const RouteErrorDoc kNotLoadedError{ErrorKind::ModelNotLoaded, "", "The model is not loaded"};

RouteSpec pin_spec() {
    return RouteSpec{
        .id = "internal.pin",
        .methods = {"POST"},
        .paths = {"pin"},
        .prefixes = PathScope::Internal,
        .args = {kModelNameArg, kPinnedArg},
        .responses = {{ResponseFormat::Json,
                       object_schema({{"status", described(const_schema("success"), "Always `success`.")},
                                      {"model_name", described(kStringSchema, "The model name as sent.")},
                                      {"pinned", described(kBooleanSchema, "The model's pinned state now.")}},
                                     {"status", "model_name", "pinned"})}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kNotLoadedError},
        .error_format = ErrorFormat::OpenAi,
        .request_format = RequestFormat::Json};
}

// Changes the pinned state through the router and answers only afterwards. It catches nothing, so
// the failure reply in make_pin_route covers whatever is thrown.
void handle_pin(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // Neither read has a fallback: a value that is absent or of another type throws here, before
    // any pinned state changes.
    const std::string name = request.get(kModelNameArg).get<std::string>();
    const bool pinned = request.get(kPinnedArg).get<bool>();
    // Without a router no model can be loaded, so the client is told the same as for a model that
    // isn't loaded.
    if (!ctx->router) throw ModelNotLoadedException::of_model(name);
    // The router is asked by the resolved name, while the answer repeats the name as sent so that
    // the client can match it to its request. Without a manager the sent name is used directly.
    const std::string scoped = ctx->model_manager ? ctx->model_manager->resolve_model_name(name) : name;
    // Must come before the success answer, so that a refusal thrown by the router is never
    // preceded by a 200 status.
    ctx->router->set_pinned(scoped, pinned);
    response.status = 200;
    response.set_content(json({{"status", "success"}, {"model_name", name}, {"pinned", pinned}}).dump(),
                         "application/json");
}

}  // namespace

RouteRecord make_pin_route() { return {.spec = pin_spec(), .handle = handle_pin, .failure = kServerErrorReply}; }

}  // namespace nimbo
