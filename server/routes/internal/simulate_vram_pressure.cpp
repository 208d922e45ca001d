// POST /internal/simulate-vram-pressure: runs the eviction engine once at a
// VRAM usage the caller names, so tests need no full GPU.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/internal/internal_routes.h"

namespace nimbo {

namespace {

const RouteArg kPctArg =
    body_arg("pct", kNumberSchema, "Simulated fraction of VRAM in use, such as `0.95`. Defaults to `0`.");

RouteSpec simulate_vram_pressure_spec() {
    return RouteSpec{
        .id = "internal.simulate_vram_pressure",
        .methods = {"POST"},
        .paths = {"simulate-vram-pressure"},
        .prefixes = PathScope::Internal,
        .summary = "Run the eviction engine at a simulated VRAM usage",
        .description =
            "Hands the eviction engine a simulated global VRAM usage, so tests can exercise pressure eviction "
            "without filling a GPU.",
        .notes =
            {"Only unpinned models with `auto_evict` enabled are candidates, and a model in use is never chosen. "
             "One "
             "evaluation unloads at most one model: the first in load order past its `evict_idle_timeout`, or, "
             "when "
             "there is none and `pct` is at or above `auto_evict_threshold_pct`, the one with the highest eviction "
             "score (see Dynamic VRAM Management). "
             "It also downsizes ready models past their `downsize_idle_timeout`. The value `-1` runs only the "
             "idle-timeout checks, and any other value below the threshold does nothing.",
             "The answer comes after the evaluation finishes, so a test can check the outcome right away. While an "
             "exclusive job session is active no evaluation runs, and the answer is still `200`."},
        .args = {kPctArg},
        .responses = {{ResponseFormat::Json, status_reply_schema("ok")}},
        .examples = {RouteExample{.args = {{"pct", 0.5}}}},
        .errors = {kInvalidJsonError, kInvalidArgumentError},
        .error_format = ErrorFormat::Plain,
        .request_format = RequestFormat::Json};
}

void handle_simulate_vram_pressure(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const json& pct = request.get(kPctArg);
    const double fraction = pct.is_number() ? pct.get<double>() : 0.0;
    if (ctx->router) ctx->router->simulate_vram_pressure(fraction);
    response.status = 200;
    response.set_content(R"({"status": "ok"})", "application/json");
}

}  // namespace

RouteRecord make_simulate_vram_pressure_route() {
    return {.spec = simulate_vram_pressure_spec(), .handle = handle_simulate_vram_pressure};
}

}  // namespace nimbo
