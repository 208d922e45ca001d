// POST /internal/cleanup-cache: finds, and unless dry_run, removes the files a
// model made of several repositories left in another repository's folder of
// the model-hub cache.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/routes/internal/internal_routes.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The default given here is only documentation; the handler applies it itself, so the two must be
// changed together.
const RouteArg kCleanupDryRunArg =
    body_arg("dry_run", kBooleanSchema, "List the orphaned files without removing them. Defaults to `true`.");
const RouteErrorDoc kCleanupFailedError{ErrorKind::Internal, "", "Scanning or removing cache files fails"};

// The handler passes the manager's result on without building or checking rows, so a change to the
// fields cleanup_orphaned_cache returns needs the same change here.
const json kOrphanRowSchema =
    object_schema({{"path", described(kStringSchema, "Absolute path of the file.")},
                   {"size", described(kIntegerSchema, "Size in bytes.")},
                   {"model", described(kStringSchema, "Model whose checkpoint the file is.")},
                   {"type", described(kStringSchema, "Checkpoint role, such as `mmproj`.")},
                   {"belongs_to", described(kStringSchema, "Repository the file belongs to.")}},
                  {"path", "size", "model", "type", "belongs_to"});

RouteSpec cleanup_cache_spec() {
    return RouteSpec{
        .id = "internal.cleanup_cache",
        .methods = {"POST"},
        .paths = {"cleanup-cache"},
        .prefixes = PathScope::Internal,
        .args = {kCleanupDryRunArg},
        .responses = {{ResponseFormat::Json,
                       object_schema(
                           {{"orphaned_files", described(array_schema(kOrphanRowSchema), "Each orphaned file found.")},
                            {"total_bytes", described(kIntegerSchema, "Combined size of the orphaned files.")},
                            {"dry_run", described(kBooleanSchema, "Whether the files were left in place.")}},
                           {"orphaned_files", "total_bytes", "dry_run"})}},
        .errors = {kInvalidJsonError, kInvalidArgumentError, kCleanupFailedError},
        .error_format = ErrorFormat::OpenAi,
        .request_format = RequestFormat::Json};
}

// Both the scan and the removal are done by one manager call, with dry_run as the only difference.
// Any standard exception on the way ends in the same error reply.
void handle_cleanup_cache(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const json& given = request.get(kCleanupDryRunArg);
    // Files are removed only on an explicit false. An empty body object {} gives a dry run,
    // {"dry_run": false} deletes, and a value that isn't a boolean also counts as a dry run.
    const bool dry_run = given.is_boolean() ? given.get<bool>() : true;
    try {
        // Thrown inside the try block on purpose of the flow: a missing manager is then reported
        // with the same prefix and error type as a failed scan.
        if (!ctx->model_manager) throw std::runtime_error("No model manager is available");
        // The call finishes before the response is touched, so a failure here never leaves a 200
        // status behind for write_failure to undo.
        const json result = ctx->model_manager->cleanup_orphaned_cache(dry_run);
        response.status = 200;
        // File paths may hold bytes that aren't valid UTF-8, on which the default dump would
        // throw. The replace handler puts a replacement character there instead, so one odd file
        // name doesn't fail the request after the files have been handled. The -1 keeps the output
        // on one line.
        response.set_content(result.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    } catch (const std::exception& e) {
        write_failure(request, e, response, kCleanupFailedError, std::string("Cache clean-up failed: ") + e.what(),
                      "server_error");
    }
}

}  // namespace

RouteRecord make_cleanup_cache_route() { return {.spec = cleanup_cache_spec(), .handle = handle_cleanup_cache}; }

}  // namespace nimbo
