#pragma once
// The backends route group: install (local backends and cloud providers),
// install dry run, uninstall, and the in-memory API keys of cloud providers.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds the five routes in that order.
void register_backend_routes(RouteRegistry& registry, ServerContext* context);

// Records the routes of the group share.
inline const RouteErrorDoc kLocalWithoutRecipeError{ErrorKind::InvalidRequest, "", "A local request has no `recipe`"};
inline const RouteErrorDoc kUndefinedBackendError{
    ErrorKind::InvalidRequest, "",
    "The recipe does not exist, or defines no backend of that name, such as a name that holds a path"};

// 200 {"status": "success", "recipe", "backend"}: a local backend installed,
// already up to date, or removed.
void write_local_backend_success(httplib::Response& response, const std::string& recipe, const std::string& backend);
// The schema of that answer, titled "Local backend", with the description given.
nlohmann::json local_backend_schema(const std::string& description);

}  // namespace nimbo
