#include "server/core/api_route.h"

#include "server/core/request_middleware.h"

namespace nimbo {

bool ApiRoute::is_admin(const RouteRequest& request) const {
    return ctx && ctx->middleware && ctx->middleware->is_admin(*request.request);
}

bool ApiRoute::require_admin_for_overrides(RouteRequest& request, httplib::Response& response) const {
    return require_admin_for_overrides(request, response, request.body);
}

bool ApiRoute::require_admin_for_overrides(RouteRequest& request, httplib::Response& response,
                                           const nlohmann::json& document) const {
    if (is_admin(request)) return true;
    if (!requires_admin_authorization(document, ctx ? ctx->model_manager : nullptr)) return true;
    write_error(response, request.spec->error_format, kAdminRequiredError,
                "Admin authorization is required to change backend arguments or collection manifest sources");
    return false;
}

}  // namespace nimbo
