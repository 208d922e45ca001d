// POST models/check-updates: the update check on demand over every
// downloaded model, whatever auto_check_model_updates says; refused offline.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/models/model_manager.h"
#include "server/routes/nimbari/models/model_management_routes.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Separates two kinds of failure. A model whose check fails is listed in the result and the answer
// is still a 200; an exception that ends the whole scan becomes an error answer through the catch
// below.
void handle_check_updates(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // A true result means the request was refused and the response filled in, so the handler just
    // stops.
    if (ModelRegistrationService::reject_updates_if_offline(*ctx, response, "check")) return;
    try {
        // Thrown inside the try on purpose of the flow below: a missing manager then gives the
        // same error answer as a failed scan, and the pointer isn't dereferenced.
        if (!ctx->model_manager) throw std::runtime_error("No model manager is available");
        const models::UpdateScanResult result = ctx->model_manager->check_updates({});
        // One failed model is enough to turn `status` into `failed`, while the updates found for
        // the others are still listed. With two updates and one failure the answer has `failed`, a
        // count of 2, two names in `models` and one entry in `failed_models`.
        const json body = {{"status", result.failed.empty() ? "success" : "failed"},
                           {"updates_available", result.updates.size()},
                           {"models", result.updates},
                           {"failed_models", result.failed}};
        response.status = 200;
        response.set_content(body.dump(), "application/json");
    } catch (const std::exception& e) {
        write_failure(request, e, response, kUnexpectedError, std::string("Model update check failed: ") + e.what());
    }
}

// Takes no arguments and asks for the raw request format, as the handler reads nothing from the
// body.
RouteSpec check_updates_spec() {
    return RouteSpec{
        .id = "nimbari.models_check_updates",
        .methods = {"POST"},
        .paths = {"models/check-updates"},
        .responses =
            {{ResponseFormat::Json,
              object_schema(
                  {{"status", described(enum_schema({"success", "failed"}), "`failed` when any model's check failed.")},
                   {"updates_available", described(kIntegerSchema, "How many models have an update.")},
                   {"models", described(kStringArraySchema, "Models with a newer upstream commit.")},
                   {"failed_models", described(kStringMapSchema, "Each model whose check failed, with its error.")}},
                  {"status", "updates_available", "models", "failed_models"})}},
        .errors = {kOfflineUpdatesError, kUnexpectedError},
        .request_format = RequestFormat::Raw};
}
}  // namespace

RouteRecord make_check_updates_route() { return {.spec = check_updates_spec(), .handle = handle_check_updates}; }

}  // namespace nimbo
