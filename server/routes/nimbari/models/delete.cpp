// POST delete: removes a model's files (unloading it first) and a user
// model's registration.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/routes/nimbari/models/model_management_routes.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// Gives its status as the number 422 and not as an ErrorKind. handle_delete() passes it to
// respond_delete_error() as this route's answer for an unknown model.
const RouteErrorDoc kDeleteUnknownModelError{422, "",
                                             "The model is not in the registry, or this system does not support it"};

RouteSpec delete_spec() {
    return RouteSpec{
        .id = "nimbari.delete",
        .methods = {"POST"},
        .paths = {"delete"},
        .args = {kModelNameArg},
        .responses = {{ResponseFormat::Json,
                       object_schema(
                           {{"status", described(const_schema("success"), "Always `success`.")},
                            {"message", described(kStringSchema, "A confirmation naming the deleted model.")}},
                           {"status", "message"})}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kDeleteUnknownModelError,
                   kUserManagedFilesError, kDeleteFailedError, kDeleteBusyError}};
}

// Leaves the work to the registration service, which gets the request's cancel token, and reports
// success only once that call has returned. Any standard exception it throws skips the success
// answer.
void handle_delete(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string name = request.get(kModelNameArg).get<std::string>();
    try {
        LOG_INFO("Server") << "Deleting model: " << log::excerpt(name);
        ModelRegistrationService::delete_model_files(*ctx, name, request.call.cancel);
        // Repeats the name as the request gave it, since this handler does not resolve it to
        // another form first.
        write_json_answer(response, 200, {{"status", "success"}, {"message", "Deleted model: " + name}});
    } catch (const std::exception& e) {
        // Sorting the exception into one of the documented errors is left to the shared helper. It
        // gets the manager and the name besides the exception, and the unknown-model document as a
        // parameter, so the choice of that status stays with this route.
        respond_delete_error(e, *ctx->model_manager, name, kDeleteUnknownModelError, response);
    }
}

}  // namespace

RouteRecord make_delete_route() { return {.spec = delete_spec(), .handle = handle_delete}; }

}  // namespace nimbo
