/*
 * Registers the job routes and supplies the pieces they have in common. The error records are used
 * twice: route descriptions list them, and handlers answer with them. The two reply schemas start
 * from one set of shared properties and then add their own members, so a change to that set alters
 * both. A handler typically takes the id from the path with job_id_of, calls the job manager and
 * writes the outcome, while job_id_route_spec turns the short JobIdRoute into a full description.
 */
#include "server/routes/nimbari/jobs/job_routes.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"

namespace nimbo {

// A const object at namespace scope is private to its file by default. The extern declarations in
// job_routes.h are what let the route files link to these records, so that include has to stay.
const RouteErrorDoc kJobNotFoundError{ErrorKind::NotFound, "", "`id` names no job, or a deleted one"};
// An unknown id and a job in the wrong state share one not-found record, so a client can't tell
// the two apart by the kind of error.
const RouteErrorDoc kJobNotActiveError{ErrorKind::NotFound, "",
                                       "`id` names no job, a deleted one, or one that is not queued or running"};
const RouteErrorDoc kJobNotResumableError{ErrorKind::NotFound, "",
                                          "`id` names no job, a deleted one, or one that is not paused or interrupted"};
// The 50 is plain text here, so a change to the store's limit has to be repeated in this line.
const RouteErrorDoc kJobStoreFullError{ErrorKind::LimitReached, "",
                                       "All 50 jobs in the store are still active or resumable"};
const RouteErrorDoc kJobsShuttingDownError{ErrorKind::ShuttingDown, "", "The server is shutting down"};
// Unlike the records above, this one describes a change that did take effect, so a client should
// not read it as a refusal.
const RouteErrorDoc kJobChangeNotSavedError{ErrorKind::Internal, "",
                                            "The change is in force, but `jobs.json` cannot be written, so a restart "
                                            "undoes it; the answer says why"};

// RouteMaker names a function type, so these are declarations of functions, not variables.
RouteMaker make_jobs_create_route, make_jobs_list_route, make_jobs_pause_route, make_jobs_interrupt_route,
    make_jobs_resume_route, make_jobs_get_route, make_jobs_delete_route;

void register_job_routes(RouteRegistry& registry, ServerContext* context) {
    registry.add_all(context,
                     {make_jobs_create_route, make_jobs_list_route, make_jobs_pause_route, make_jobs_interrupt_route,
                      make_jobs_resume_route, make_jobs_get_route, make_jobs_delete_route});
}

// Checks types alone, as no member is required: a step without an `op` passes this schema and is
// left to the code that builds the steps. The create route uses it twice, for `steps` and for the
// `steps` inside `definition`.
json job_steps_schema() {
    return array_schema(
        object_schema({{"id", kStringSchema},
                       {"op", kStringSchema},
                       {"params", kObjectSchema},
                       {"when", kStringSchema},
                       {"extract", kObjectSchema},
                       {"on_done", kStringSchema},
                       {"branch", array_schema(object_schema({{"when", kStringSchema}, {"goto", kStringSchema}}))},
                       {"on_fail", kStringSchema},
                       {"status", kStringSchema},
                       {"failure_handled", kBooleanSchema},
                       {"duration_ms", kIntegerSchema},
                       {"error", kStringSchema}}));
}

namespace {

// The members the job and its summary share.
json job_common_properties() {
    json properties = {
        {"id", described(kStringSchema, "The job's id.")},
        {"name", described(kStringSchema, "The display name the job was created with.")},
        {"created_at", described(kStringSchema, "When the job was created, as an ISO 8601 UTC time.")},
        {"finished_at", described(kStringSchema, "When the job finished, present once it has.")},
        {"summary", described(kStringSchema,
                              "Summary text that Nimbari never writes itself: present only when the job's entry "
                              "in `jobs.json`, in the Nimbari config directory, has one.")},
        {"error", described(kStringSchema, "Why the job failed or was interrupted, present when known.")}};
    properties["status"] =
        described(enum_schema({"queued", "running", "paused", "interrupted", "completed", "failed"}),
                  "The job's state: `queued`, `running`, `paused`, `interrupted`, `completed` or `failed`.");
    return properties;
}

// Shared by the job's own `cursor` and the one under `progress` in the list, so that both read the
// same.
constexpr const char* kCursorDescription = "Id of the current or next step; empty once the job has run its last step.";

}  // namespace

// The members left out of the required list at the end are those that depend on the job's history:
// started_at, stopped_at, finished_at, summary and error. A client has to cope with their absence.
json job_schema() {
    json properties = job_common_properties();
    properties["inputs"] = described(kObjectSchema, "The `inputs` the job was created with.");
    properties["context"] =
        described(kObjectSchema, "Each completed step's output under its id, the extracted keys, and inputs.");
    // `output` has an empty schema, which in JSON Schema accepts a value of whatever type, because
    // its shape depends on the operation. It is not required, and neither is `error`.
    properties["steps"] = described(
        array_schema(object_schema(
            {{"id", described(kStringSchema, "The step's id.")},
             {"op", described(kStringSchema, "The operation the step runs.")},
             {"params", described(kObjectSchema, "The step's parameters.")},
             {"status", described(enum_schema({"pending", "running", "completed", "failed", "skipped"}),
                                  "The step's state: `pending`, `running`, `completed`, `failed` or `skipped`.")},
             {"duration_ms", described(kIntegerSchema, "How long the step ran, in milliseconds.")},
             {"error", described(kStringSchema, "Why the step failed, present after a failure.")},
             {"output", described(json::object(), "What the step returned, present once it has output.")}},
            {"id", "op", "params", "status", "duration_ms"})),
        "The job's steps, in order.");
    properties["cursor"] = described(kStringSchema, kCursorDescription);
    properties["started_at"] = described(kStringSchema, "When the job first ran, present once it has.");
    properties["stopped_at"] =
        described(kStringSchema, "When the job was last paused or interrupted. Cleared when it resumes.");
    return object_schema(std::move(properties),
                         {"id", "name", "status", "inputs", "context", "steps", "cursor", "created_at"});
}

json job_list_schema() {
    json properties = job_common_properties();
    // With four steps, of which one is completed, one skipped, one failed with its failure handled
    // and one pending, `completed` is 3 and `step_count` is 4.
    properties["progress"] =
        described(object_schema({{"cursor", described(kStringSchema, kCursorDescription)},
                                 {"completed", described(kIntegerSchema,
                                                         "Steps that need no more work: completed, skipped, or "
                                                         "failed with the failure handled.")},
                                 {"step_count", described(kIntegerSchema, "How many steps the job has.")}}),
                  "How far through its steps the job is.");
    // A list entry carries progress in place of the steps, inputs and context, which job_schema
    // alone describes.
    const json item = object_schema(std::move(properties), {"id", "name", "status", "created_at", "progress"});
    return object_schema({{"jobs", described(array_schema(item), "Every job not deleted or evicted, newest first.")}},
                         {"jobs"});
}

void write_unknown_job(httplib::Response& response) { write_plain_error(response, kJobNotFoundError, "unknown job"); }

std::string job_id_of(const RouteRequest& request) {
    const json& id = request.get(kJobIdArg);
    // The type test comes first because get<std::string>() throws on a null or a number. An id
    // that is not a string becomes "", which the handlers pass on to the manager like other ids.
    return id.is_string() ? id.get<std::string>() : std::string();
}

void write_ordered_json(httplib::Response& response, int status, const jobs::ojson& body) {
    response.status = status;
    // An indent of -1 gives one line, and false keeps non-ASCII characters unescaped. With the
    // replace handler, invalid UTF-8 turns into U+FFFD; the default handler would throw in the
    // middle of answering.
    response.set_content(body.dump(-1, ' ', false, jobs::ojson::error_handler_t::replace), "application/json");
}

// Takes its argument by value and moves the members out, so a caller can pass a temporary or give
// up its own copy. The errors go in as they are, so extra ones must be added before the call, as
// job_action_route does with kJobChangeNotSavedError.
RouteSpec job_id_route_spec(JobIdRoute route) {
    return RouteSpec{.id = std::move(route.id),
                     .methods = std::move(route.methods),
                     .paths = std::move(route.paths),
                     .experimental = true,
                     .args = {kJobIdArg},
                     .responses = {{ResponseFormat::Json, std::move(route.response_schema)}},
                     .errors = std::move(route.errors),
                     .request_format = RequestFormat::Raw};
}

}  // namespace nimbo
