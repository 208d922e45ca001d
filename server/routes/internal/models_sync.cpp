// POST /internal/models/sync: brings downloaded models up to date with their
// repositories, in the background (202, poll the status route), in the
// foreground, or as a dry run that only reports.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/models/sync/sync_service.h"
#include "server/routes/internal/internal_routes.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kModelsArg =
    body_arg("models", kStringArraySchema, "Models to sync. Defaults to every downloaded model.");
const RouteArg kAsyncArg =
    body_arg("async", kBooleanSchema, "Run in the background and answer immediately. Defaults to `true`.");
// Matters only when a sync is already running. The handler passes it to the foreground and
// background calls but not to the dry run.
const RouteArg kAttachArg =
    body_arg("attach_if_running", kBooleanSchema,
             "`true` reports a running sync, or with `async: false` waits for it, without adding this "
             "request's models to it. Defaults to `false`, which queues the models into the running sync.");

// Shared by the two modes that keep the client waiting. The work is passed in as a callable so
// that it runs inside the try block; passing a finished result would let its exceptions escape
// before the block is entered.
template <typename Run>
void answer_waiting(const RouteRequest& request, httplib::Response& response, const std::string& failure,
                    const Run& run) {
    try {
        write_json_answer(response, 200, run());
    } catch (const std::exception& e) {
        write_failure(request, e, response, kUnexpectedError, failure + e.what());
    }
}

RouteSpec models_sync_spec() {
    return RouteSpec{.id = "internal.models_sync",
                     .methods = {"POST"},
                     .paths = {"models/sync"},
                     .prefixes = PathScope::Internal,
                     .args = {kModelsArg, kDryRunArg, kAsyncArg, kAttachArg},
                     .responses = {{ResponseFormat::Json, sync_status_schema()}},
                     .errors = {kInvalidJsonError, kInvalidArgumentError, kOfflineUpdatesError, kUnexpectedError},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::OptionalJson,
                     .quiet_log = true};
}

// Chooses between three modes, and the order decides: dry_run is tested before async, so a request
// with both set to true gets a report and starts no background work.
void handle_models_sync(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // A true result means the refusal is already written, so the handler must stop here.
    if (ModelRegistrationService::reject_updates_if_offline(*ctx, response, "sync")) return;
    if (!ctx->model_manager) throw std::runtime_error("No model manager is available");
    ModelManager& models = *ctx->model_manager;
    std::vector<std::string> targets;
    // A null or empty list leaves targets empty, which stands for every downloaded model.
    for (const json& name : request.get(kModelsArg)) targets.push_back(name.get<std::string>());
    const bool attach = json_bool_or(request, kAttachArg, false);

    if (json_bool_or(request, kDryRunArg, false)) {
        // Capturing by reference is fine because answer_waiting calls the lambda before it
        // returns. The same holds for the foreground call below.
        answer_waiting(request, response,
                       "Model sync dry-run failed: ", [&] { return models.sync_models(targets, {.dry_run = true}); });
        return;
    }
    if (!json_bool_or(request, kAsyncArg, true)) {
        answer_waiting(request, response, "Model sync failed: ", [&] {
            return models.sync_models(targets, {.attach_if_running = attach});
        });
        return;
    }
    // Returns at once with an id. The status is then read by that id and not as the latest, so the
    // answer describes the sync this request was given.
    const models::SyncEnqueueResult queued = models.enqueue_sync(targets, attach);
    json status = models.sync_status(queued.sync_id);
    // The request joined a running sync, so the status goes out as it stands with 200. Only a
    // newly started one gets the extra fields and 202.
    if (queued.already_in_progress) {
        write_json_answer(response, 200, status);
        return;
    }
    status["message"] = "Model synchronization dispatched in background";
    status["async"] = true;
    // Written over whatever the status held, so that the answer describes the moment of dispatch.
    status["already_in_progress"] = false;
    write_json_answer(response, 202, status);
}

}  // namespace

RouteRecord make_models_sync_route() { return {.spec = models_sync_spec(), .handle = handle_models_sync}; }

}  // namespace nimbo
