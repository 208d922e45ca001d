// GET /internal/config: the settings the running server uses, every secret
// shown as "[REDACTED]".

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/config/secret_settings.h"
#include "server/core/route_helpers.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/routes/internal/internal_routes.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Has no try block: whatever is thrown here leaves the handler, and the failure reply set in
// make_config_route applies to it.
void handle_config(ServerContext* ctx, RouteRequest&, httplib::Response& response) {
    if (!ctx->config) throw std::runtime_error("No configuration is available");
    // This is a local JSON value, so replacing the providers below changes the answer and not the
    // running configuration.
    json settings = ctx->config->snapshot();
    // Provider changes are saved beside the settings, not merged into them.
    if (ctx->cloud_providers) settings["cloud_providers"] = ctx->cloud_providers->to_json();
    // Redaction must stay the last step before writing. The provider data is added above it, and a
    // section added after it would go out with its secrets readable.
    write_json_answer(response, 200, redact_secret_settings(settings));
}

RouteSpec config_spec() {
    return RouteSpec{.id = "internal.config",
                     .methods = {"GET"},
                     .paths = {"config"},
                     .prefixes = PathScope::Internal,
                     .responses = {{ResponseFormat::Json,
                                    settings_document_schema("Every `config.json` key with its current value.")}},
                     .errors = {kUnexpectedError},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw};
}
}  // namespace

// The failure member is set because the handler catches nothing itself, unlike the routes that
// call write_failure.
RouteRecord make_config_route() {
    return {.spec = config_spec(), .handle = handle_config, .failure = kPlainErrorReply};
}

}  // namespace nimbo
