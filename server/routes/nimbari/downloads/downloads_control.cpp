// POST downloads/control: pauses, cancels or removes one server-owned
// download job; the download manager decides what each action does.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/routes/nimbari/downloads/download_routes.h"
#include "server/services/download_manager.h"

namespace nimbo {

namespace {

const RouteArg kDownloadIdArg =
    body_arg("id", kNonEmptyStringSchema, "The job's `id`, for example `model:Qwen3-0.6B-GGUF`.", {.required = true});
// The enum limits the action to these three words, and a new action needs an entry here as well as
// support in the download manager's control call.
const RouteArg kActionArg = body_arg("action", enum_schema({"pause", "cancel", "remove"}),
                                     "What to do with the job; see [Actions](#actions).", {.required = true});

// Describes two answer shapes. `missing` is left out of the required list because it appears only
// when the `id` matched no job; such a `remove` still counts as success, so repeating one is
// harmless to a client.
json response_schema() {
    json removed =
        described(titled(object_schema({{"status", described(const_schema("ok"), "Always `ok`.")},
                                        {"missing", described(const_schema(true), "Only when no job had that `id`.")}},
                                       {"status"}),
                         "Removed"),
                  "`remove` of a stopped job, or of an `id` with no job: the job is gone.");
    const json snapshot = described(titled(download_job_schema(), "Snapshot"),
                                    "`pause`, `cancel`, or `remove` of a running job: the job's latest snapshot.");
    return one_of_schema({removed, snapshot});
}

RouteSpec downloads_control_spec() {
    return RouteSpec{
        .id = "nimbari.downloads_control",
        .methods = {"POST"},
        .paths = {"downloads/control"},
        .args = {kDownloadIdArg, kActionArg},
        .responses = {{ResponseFormat::Json, response_schema()}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kDownloadNotFoundError}};
}

// Both arguments are declared required strings, so they are read directly with no fallback value.
void handle_downloads_control(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string id = request.get(kDownloadIdArg).get<std::string>();
    const std::string action = request.get(kActionArg).get<std::string>();
    // The status is an output of control(): 200 stands unless the manager writes another value,
    // such as the one for an unknown job.
    int status = 200;
    const json answer = ctx->download_manager->control(id, action, status);
    // Success and failure answers leave through this one call, so the manager's JSON must already
    // be in its final form for either.
    write_json_answer(response, status, answer);
}

}  // namespace

RouteRecord make_downloads_control_route() {
    return {.spec = downloads_control_spec(), .handle = handle_downloads_control};
}

}  // namespace nimbo
