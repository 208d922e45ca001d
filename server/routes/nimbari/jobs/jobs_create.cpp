// POST jobs: a job from its definition, queued for the job worker. The
// definition is read in the order the client wrote it (step params keep
// their member order), and load steps that change backend arguments need the
// admin key as a load request does.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/jobs/job_error.h"
#include "server/jobs/job_json.h"
#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"
#include "server/services/job_ops/job_media_io.h"

namespace nimbo {

namespace {

const RouteErrorDoc kGraphInvalidError{ErrorKind::InvalidRequest, "",
                                       "The step graph is invalid, for example no steps, a duplicate step id or an "
                                       "unknown `op`; or a step's params or the `inputs` are out of range"};
const RouteErrorDoc kJobNotStoredError{ErrorKind::Internal, "",
                                       "The job could not be written to `jobs.json`; it is not kept"};

RouteArg name_arg() { return body_arg("name", kStringSchema, "Display name. Defaults to `\"\"`."); }
RouteArg steps_arg() {
    return body_arg("steps", job_steps_schema(),
                    "The steps, in order, at least one; see [Recipe: steps](../dev/job-system.md#recipe-steps). "
                    "Required unless `definition` holds them.");
}
RouteArg definition_arg() {
    return body_arg("definition", object_schema({{"steps", job_steps_schema()}}),
                    "Alternative to `steps`: an object whose `steps` holds the steps. Takes precedence over `steps`.");
}
RouteArg inputs_arg() {
    return body_arg("inputs", json::object(),
                    "Values the steps read as `context.inputs`, at most 8388608 bytes as compact JSON.");
}

RouteSpec jobs_create_spec() {
    return RouteSpec{.id = "nimbari.jobs_create",
                     .methods = {"POST"},
                     .paths = {"jobs"},
                     .experimental = true,
                     .args = {name_arg(), steps_arg(), definition_arg(), inputs_arg()},
                     .responses = {{ResponseFormat::Json,
                                    object_schema({{"id", described(kStringSchema, "The job's id.")}}, {"id"})}},
                     .errors = {kInvalidJsonError, kInvalidArgumentError, kGraphInvalidError, kJobStoreFullError,
                                kJobsShuttingDownError, kAdminRequiredError, kJobNotStoredError}};
}

void handle_jobs_create(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // The body as the client wrote it, members in their order, its
    // inputs as their compact text; the framework has checked its shape
    // already.
    jobs::JobDefinitionText read;
    try {
        read = jobs::read_job_definition(request.request->body);
    } catch (const jobs::ojson::exception&) {
        read = {};
    }
    jobs::ojson& definition = read.definition;
    if (!definition.is_object()) {
        definition = jobs::to_ordered(request.body);
        const auto given = definition.find("inputs");
        read.inputs = given != definition.end() ? std::optional(jobs::JobInputs::of(*given)) : std::nullopt;
    }
    const auto named = definition.find("name");
    const std::string name = named != definition.end() && named->is_string() ? named->get<std::string>() : "";
    std::vector<jobs::JobStep> steps;
    try {
        steps = jobs::job_steps_of_definition(definition);
    } catch (const jobs::ojson::exception& e) {
        write_plain_error(response, kInvalidArgumentError, std::string("Invalid job definition: ") + e.what());
        return;
    }
    for (const jobs::JobStep& step : steps) {
        if (step.op == "load" && !require_admin_for_overrides(ctx, request, response, jobs::to_plain(step.params)))
            return;
    }
    // Whoever holds the key now vouches for the load steps whenever they run.
    const std::string id = ctx->job_manager->create(
        name, std::move(steps), std::move(read.inputs).value_or(jobs::JobInputs()), is_admin(ctx, request));
    write_ordered_json(response, 202, jobs::ojson{{"id", id}});
}

}  // namespace

RouteRecord make_jobs_create_route() { return {.spec = jobs_create_spec(), .handle = handle_jobs_create}; }

}  // namespace nimbo
