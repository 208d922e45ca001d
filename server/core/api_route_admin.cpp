/*
 * Lets a request through when its sender is an admin or its document asks for nothing that needs
 * one, and otherwise writes the error in the route's own format.
 */
#include "server/core/api_route.h"

#include "server/core/request_middleware.h"

namespace nimbo {

bool is_admin(ServerContext* ctx, const RouteRequest& request) {
    // Without a context or middleware no request counts as admin, so the gate below rests on the
    // document alone.
    return ctx && ctx->middleware && ctx->middleware->is_admin(*request.request);
}

bool require_admin_for_overrides(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    return require_admin_for_overrides(ctx, request, response, request.body);
}

bool require_admin_for_overrides(ServerContext* ctx, RouteRequest& request, httplib::Response& response,
                                 const nlohmann::json& document) {
    if (is_admin(ctx, request)) return true;
    if (!requires_admin_authorization(document, ctx ? ctx->model_manager : nullptr)) return true;
    write_error(response, request.spec->error_format, kAdminRequiredError,
                "Admin authorization is required to change backend arguments or collection manifest sources");
    return false;
}

// The member hides the free function of the same name, so the call must be qualified.
bool ApiRoute::is_admin(const RouteRequest& request) const { return nimbo::is_admin(ctx, request); }

bool ApiRoute::require_admin_for_overrides(RouteRequest& request, httplib::Response& response) const {
    return nimbo::require_admin_for_overrides(ctx, request, response);
}

}  // namespace nimbo
