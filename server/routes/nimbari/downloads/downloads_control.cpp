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
const RouteArg kActionArg = body_arg("action", enum_schema({"pause", "cancel", "remove"}),
                                     "What to do with the job; see [Actions](#actions).", {.required = true});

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
        .summary = "Pause, cancel, or remove server-owned download jobs",
        .description =
            "Pauses, cancels or removes a server-owned download job listed by [`GET "
            "/v1/downloads`](#get-v1downloads).",
        .notes =
            {"### Actions\n\n| Action | Description |\n|--------|-------------|\n| `pause` | Requests the worker "
             "to stop and keeps the job visible as `paused`. The worker may briefly report `running=true` while it "
             "unwinds. |\n| `cancel` | Requests the worker to stop and marks the job as `cancelled`. Clients "
             "should wait for `running=false` before deleting partial files. |\n| `remove` | Removes a stopped job "
             "from the server registry. If the worker is still running, the server keeps the job visible and "
             "treats the request as a cancel request until the worker stops. |",
             "A `pause` or `cancel` for a job that already finished leaves it as it is.",
             "`pause` and `cancel` answer the job's latest snapshot, as does `remove` for a running job. Removing "
             "a stopped job answers `{\"status\": \"ok\"}`, with `\"missing\": true` when the job was already "
             "gone."},
        .args = {kDownloadIdArg, kActionArg},
        .responses = {{ResponseFormat::Json, response_schema()}},
        .examples = {RouteExample{.name = "pause",
                                  .args = {{"id", "$nimbari.pull/id"}, {"action", "pause"}},
                                  .setup = {RouteExampleStep{.route = "nimbari.pull", .example = "job"}}},
                     RouteExample{.name = "remove", .args = {{"id", "model:Qwen3-1.7B-GGUF"}, {"action", "remove"}}}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kDownloadNotFoundError}};
}

void handle_downloads_control(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string id = request.get(kDownloadIdArg).get<std::string>();
    const std::string action = request.get(kActionArg).get<std::string>();
    int status = 200;
    const json answer = ctx->download_manager->control(id, action, status);
    write_json_answer(response, status, answer);
}

}  // namespace

RouteRecord make_downloads_control_route() {
    return {.spec = downloads_control_spec(), .handle = handle_downloads_control};
}

}  // namespace nimbo
