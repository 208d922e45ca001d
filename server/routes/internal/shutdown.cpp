// POST /internal/shutdown: stops the jobs, unloads every model, answers, and
// then stops nimbarid exactly as SIGTERM does, so the process ends by the
// entry returning and never by an exit from a request thread.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/router/router.h"
#include "server/routes/internal/internal_routes.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

void handle_shutdown(ServerContext* ctx, RouteRequest&, httplib::Response& response) {
    LOG_INFO("Server") << "Shutdown request received";
    if (ctx->job_manager) ctx->job_manager->shutdown();
    if (ctx->router) ctx->router->begin_shutdown();
    LOG_INFO("Server") << "Unloading models and stopping backend servers...";
    try {
        if (ctx->router) ctx->router->unload_model("");
        LOG_INFO("Server") << "All models unloaded";
    } catch (const std::exception& e) {
        LOG_ERROR("Server") << "Error during unload: " << log::excerpt(e.what(), log::kMaxQuotedMessage);
    }
    write_status_reply(response, "shutting down");
    // The listener lets this answer go out before it closes the connection.
    if (ctx->request_shutdown) ctx->request_shutdown();
}

RouteSpec shutdown_spec() {
    return RouteSpec{.id = "internal.shutdown",
                     .methods = {"POST"},
                     .paths = {"shutdown"},
                     .prefixes = PathScope::Internal,
                     .responses = {{ResponseFormat::Json, status_reply_schema("shutting down")}},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw};
}
}  // namespace

RouteRecord make_shutdown_route() { return {.spec = shutdown_spec(), .handle = handle_shutdown}; }

}  // namespace nimbo
