#include "server/routes/nimbari/backends/backend_routes.h"

#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/core/route_schemas.h"

namespace nimbo {

RouteMaker make_install_route, make_install_dry_run_route, make_uninstall_route, make_cloud_auth_route,
    make_cloud_auth_provider_route;

void register_backend_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context, {make_install_route, make_install_dry_run_route, make_uninstall_route,
                               make_cloud_auth_route, make_cloud_auth_provider_route});
}

void write_local_backend_success(httplib::Response& response, const std::string& recipe, const std::string& backend) {
    write_json_answer(response, 200, {{"status", "success"}, {"recipe", recipe}, {"backend", backend}});
}

nlohmann::json local_backend_schema(const std::string& description) {
    return described(titled(object_schema({{"status", described(const_schema("success"), "Always `success`.")},
                                           {"recipe", described(kStringSchema, "The recipe from the request.")},
                                           {"backend", described(kStringSchema, "The backend from the request.")}},
                                          {"status", "recipe", "backend"}),
                            "Local backend"),
                     description);
}

}  // namespace nimbo
