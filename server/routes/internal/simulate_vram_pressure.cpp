// POST /internal/simulate-vram-pressure: runs the eviction engine once at a
// VRAM usage the caller names, so tests need no full GPU.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/internal/internal_routes.h"

namespace nimbo {

namespace {

// Lets a caller drive the router's reaction to VRAM pressure with a made-up usage: the handler
// reads `pct`, passes it to the router as a double and sends a fixed answer that does not depend
// on what the router did.
const RouteArg kPctArg =
    body_arg("pct", kNumberSchema, "Simulated fraction of VRAM in use, such as `0.95`. Defaults to `0`.");

RouteSpec simulate_vram_pressure_spec() {
    return RouteSpec{.id = "internal.simulate_vram_pressure",
                     .methods = {"POST"},
                     .paths = {"simulate-vram-pressure"},
                     .prefixes = PathScope::Internal,
                     .args = {kPctArg},
                     .responses = {{ResponseFormat::Json, status_reply_schema("ok")}},
                     .errors = {kInvalidJsonError, kInvalidArgumentError},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Json};
}

void handle_simulate_vram_pressure(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const json& pct = request.get(kPctArg);
    // Anything that is not a number becomes 0.0, the documented default. An integer converts too,
    // so 1 is passed as 1.0, a full card.
    const double fraction = pct.is_number() ? pct.get<double>() : 0.0;
    if (ctx->router) ctx->router->simulate_vram_pressure(fraction);
    response.status = 200;
    // This text has to stay in step with status_reply_schema("ok") in the spec.
    response.set_content(R"({"status": "ok"})", "application/json");
}

}  // namespace

RouteRecord make_simulate_vram_pressure_route() {
    return {.spec = simulate_vram_pressure_spec(), .handle = handle_simulate_vram_pressure};
}

}  // namespace nimbo
