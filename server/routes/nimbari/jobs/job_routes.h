#pragma once
// The job route group: create, list, read, delete, interrupt, pause and resume
// background jobs, each a thin layer over the JobManager; and what the routes
// share: the job definition a create request sends, the job and list schemas,
// the records and answers of a job that is missing or in the wrong state.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/jobs/job_record.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds create, list, pause, interrupt, resume, read, delete.
void register_job_routes(RouteRegistry& registry, ServerContext* context);

// The JSON Schema of a steps array: objects whose id, op, when, on_done,
// on_fail, status and error are strings, params and extract objects, branch
// an array of {when, goto} strings, failure_handled a boolean and
// duration_ms an integer; nothing required.
nlohmann::json job_steps_schema();

// The job and the job list as the read and list routes answer them.
nlohmann::json job_schema();
nlohmann::json job_list_schema();

// The records of a job id that names nothing usable.
extern const RouteErrorDoc kJobNotFoundError;
extern const RouteErrorDoc kJobNotActiveError;
extern const RouteErrorDoc kJobNotResumableError;
extern const RouteErrorDoc kJobStoreFullError;
extern const RouteErrorDoc kJobsShuttingDownError;
// A change a failed save of jobs.json holds only until a restart.
extern const RouteErrorDoc kJobChangeNotSavedError;

// 404 {"error": "unknown job"}.
void write_unknown_job(httplib::Response& response);
// The job id of the path; "" (no job) when the request carries none.
std::string job_id_of(const RouteRequest& request);
// Compact, UTF-8 kept, members in their order.
void write_ordered_json(httplib::Response& response, int status, const jobs::ojson& body);

// A route on "jobs/{id}": what its description holds beyond what they share
// (the id argument, Plain errors, a Raw request, experimental).
struct JobIdRoute {
    std::string id;
    std::vector<std::string> methods;
    std::vector<std::string> paths;
    nlohmann::json response_schema{};
    std::vector<RouteErrorDoc> errors;
};
RouteSpec job_id_route_spec(JobIdRoute route);

}  // namespace nimbo
