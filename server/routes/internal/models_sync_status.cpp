// GET /internal/models/sync/status: the status of a model sync, the latest
// one unless sync_id names another.

#include <httplib.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/routes/internal/internal_routes.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The spec declares the value as an integer, but the handler reads the raw query text so that it
// can use the full unsigned 64-bit range.
const RouteArg kSyncIdArg =
    query_arg("sync_id", kIntegerSchema,
              "Sync to report. Defaults to the latest. For a sync that has finished, the answer is the status "
              "recorded when it finished, `completed_sync_id` and `already_in_progress` included.");
const RouteErrorDoc kSyncIdTooLargeError{ErrorKind::InvalidRequest, "", "`sync_id` is too large for 64 bits"};

RouteSpec models_sync_status_spec() {
    return RouteSpec{.id = "internal.models_sync_status",
                     .methods = {"GET"},
                     .paths = {"models/sync/status"},
                     .prefixes = PathScope::Internal,
                     .args = {kSyncIdArg},
                     .responses = {{ResponseFormat::Json, sync_status_schema()}},
                     .errors = {kSyncIdTooLargeError, kUnexpectedError},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw,
                     .quiet_log = true};
}

void handle_models_sync_status(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // Zero asks sync_status for the latest sync. It stays in place when the argument is absent, so
    // sending 0 has the same effect as sending nothing.
    uint64_t sync_id = 0;
    if (request.has_arg(kSyncIdArg)) {
        // The query text is a checked run of digits; only its size can fail.
        const std::string text = request.request->get_param_value("sync_id");
        // Parses without exceptions or locale. "42" gives 42 and 18446744073709551615 still fits,
        // but 18446744073709551616 is one too many: it reports an error and leaves sync_id
        // unchanged.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), sync_id);
        // The two tests catch different things. The error code reports overflow or a text without
        // digits, and the end pointer shows whether the whole text was used, as "12x" would parse
        // to 12 and stop at the x. Returning here keeps a refused id from being answered with the
        // latest sync.
        if (error != std::errc() || end != text.data() + text.size()) {
            write_plain_error(response, kSyncIdTooLargeError, "Invalid sync_id parameter");
            return;
        }
    }
    // Covers only the lookup and the output, since a bad id has its own reply above. A missing
    // manager is thrown inside the block so that it gets the same prefix as other failures.
    try {
        if (!ctx->model_manager) throw std::runtime_error("No model manager is available");
        const json status = ctx->model_manager->sync_status(sync_id);
        response.status = 200;
        // Compact output with invalid UTF-8 replaced, so unusual text in a status can't stop a
        // client from polling it.
        response.set_content(status.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    } catch (const std::exception& e) {
        write_failure(request, e, response, kUnexpectedError, std::string("Failed to get sync status: ") + e.what());
    }
}

}  // namespace

RouteRecord make_models_sync_status_route() {
    return {.spec = models_sync_status_spec(), .handle = handle_models_sync_status};
}

}  // namespace nimbo
