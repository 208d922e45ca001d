// GET jobs: a summary of every job, newest first.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/jobs/job_manager.h"
#include "server/routes/nimbari/jobs/job_routes.h"

namespace nimbo {

namespace {

class JobsListRoute final : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        return RouteSpec{.id = "nimbari.jobs_list",
                         .methods = {"GET"},
                         .paths = {"jobs"},
                         .summary = "List jobs",
                         .description = "Lists a summary of every job, active or finished.",
                         .experimental = true,
                         .responses = {{ResponseFormat::Json, job_list_schema()}},
                         .examples = {RouteExample{.format = ResponseFormat::Json,
                                                   .args = nlohmann::json::object(),
                                                   .setup = {RouteExampleStep{.route = "nimbari.jobs_create"}}}},
                         .request_format = RequestFormat::Raw};
    }

    void handle(RouteRequest&, httplib::Response& response) override {
        write_ordered_json(response, 200, jobs::ojson{{"jobs", ctx->job_manager->list_json()}});
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_jobs_list_route(ServerContext* context) {
    return std::make_unique<JobsListRoute>(context);
}

}  // namespace nimbo
