/*
 * Registers the routes under /internal/ and holds the answer code several of them share. Each
 * route is built by a maker function in its own source file, and the makers are passed to the
 * registry as one ordered list. Alias routes go through a wrapper that writes the 200 answer and
 * turns exceptions into error replies, so their own functions only return a body or refuse.
 */
#include "server/routes/internal/internal_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_helpers.h"
#include "server/core/route_registry.h"
#include "server/core/route_schemas.h"

namespace nimbo {

const RouteErrorDoc kAliasInternalError{
    ErrorKind::Internal, "internal_error",
    "The alias manager is not initialized, or reading or checking the alias file fails"};

// The status and code come from the error record, so the reply matches what the route documents.
// Only the message and type vary by call.
void write_alias_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message,
                       const std::string& type) {
    const nlohmann::json body = {
        {"error", {{"message", message}, {"type", type}, {"param", "alias"}, {"code", doc.code}}}};
    write_json_answer(response, doc.status, body);
}

nlohmann::json settings_document_schema(const std::string& description) {
    // An empty schema object accepts any JSON value, so settings of every type fit.
    const nlohmann::json setting = described(nlohmann::json::object(), "A setting; see the Settings Reference.");
    return described({{"type", "object"}, {"additionalProperties", setting}}, description);
}

// The lambda copies the function pointer, so it stays valid after this call returns.
RouteHandler alias_handler(AliasAnswer answer) {
    return [answer](ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
        try {
            const nlohmann::json body = answer(ctx, request, response);
            if (!body.is_null()) write_json_answer(response, 200, body);
        } catch (const std::exception& e) {
            // True means the reply is already written; writing the alias error as well would
            // replace it.
            if (answer_by_kind(request, e, response)) return;
            write_alias_error(response, kAliasInternalError, e.what(), "server_error");
        }
    };
}

// These declare functions defined in the route files. A new route needs its name here and in the
// list below.
RouteMaker make_shutdown_route, make_telemetry_flush_route, make_pin_route, make_set_route, make_config_route,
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
