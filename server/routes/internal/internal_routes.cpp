#include "server/routes/internal/internal_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"

namespace nimbo {

const RouteErrorDoc kAliasInternalError{
    500, "internal_error", "The alias manager is not initialized, or reading or checking the alias file fails"};

void write_alias_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message,
                       const std::string& type) {
    const nlohmann::json body = {
        {"error", {{"message", message}, {"type", type}, {"param", "alias"}, {"code", doc.code}}}};
    write_json_answer(response, doc.status, body);
}

RouteFactory make_shutdown_route, make_telemetry_flush_route, make_pin_route, make_set_route, make_config_route,
    make_config_defaults_route, make_cleanup_cache_route, make_simulate_vram_pressure_route, make_models_sync_route,
    make_models_sync_status_route, make_aliases_list_route, make_aliases_create_route, make_aliases_delete_route,
    make_route_list_route, make_model_sources_route;

void register_internal_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add_all(
        ctx, {make_shutdown_route, make_telemetry_flush_route, make_pin_route, make_set_route, make_config_route,
              make_config_defaults_route, make_cleanup_cache_route, make_simulate_vram_pressure_route,
              make_models_sync_route, make_models_sync_status_route, make_aliases_list_route, make_aliases_create_route,
              make_aliases_delete_route, make_route_list_route, make_model_sources_route});
}

}  // namespace nimbo
