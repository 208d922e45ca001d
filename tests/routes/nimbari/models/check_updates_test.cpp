// POST models/check-updates dispatched in process over a model manager whose
// update check the test scripts: the answers of the route as a table, and an
// offline server that asks nothing.

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "server/routes/nimbari/models/model_management_routes.h"
#include "tests/support/log_capture.h"
#include "tests/support/no_models.h"

namespace nimbo {
namespace {

using nlohmann::json;

// Dispatches the update check route once per table row and compares status, body, content type and
// log with that row. Each row scripts what the model manager's check returns or throws, and the
// route reaches that script through the ServerContext the loop fills in. Config, manager, context
// and registry are rebuilt for each row, so the call count always starts at zero.
class ScriptedChecks final : public testing::NoModels {
public:
    models::UpdateScanResult check_updates(const std::vector<std::string>& targets) override {
        // Counted before the script runs, so a check that throws still counts as one call, as the
        // 500 row expects.
        ++calls;
        EXPECT_TRUE(targets.empty());
        return check();
    }
    std::function<models::UpdateScanResult()> check;
    int calls = 0;
};

TEST(CheckUpdatesRoute, Answers) {
    struct Case {
        const char* name;
        bool offline;
        std::function<models::UpdateScanResult()> check;
        int status;
        const char* body;
    };
    // The second row answers 200 although its body says "failed": one failed repository does not
    // fail the request. Its up-to-date model D appears nowhere in the body, and updates_available
    // is 2, for A and B. The offline row scripts a check that would succeed, so its 409 must come
    // from the route itself.
    const Case cases[] = {
        {"nothing to update", false, [] { return models::UpdateScanResult{}; }, 200,
         R"({"failed_models":{},"models":[],"status":"success","updates_available":0})"},
        {"updates and a failed repository", false,
         [] {
             return models::UpdateScanResult{
                 .updates = {"A", "B"}, .up_to_date = {"D"}, .failed = {{"C", "Repository not found"}}};
         },
         200,
         R"({"failed_models":{"C":"Repository not found"},"models":["A","B"],"status":"failed","updates_available":2})"},
        {"the whole check fails", false,
         []() -> models::UpdateScanResult { throw std::runtime_error("store unreadable"); }, 500,
         R"({"error":"Model update check failed: store unreadable"})"},
        {"offline", true, [] { return models::UpdateScanResult{}; }, 409,
         R"({"error":"Cannot check model updates while offline=true"})"},
    };
    for (const Case& c : cases) {
        RuntimeConfig config(json{{"offline", c.offline}});
        ScriptedChecks models;
        models.check = c.check;
        ServerContext context;
        context.config = &config;
        context.model_manager = &models;
        RouteRegistry registry;
        registry.add(make_check_updates_route(), &context);

        httplib::Request request;
        request.method = "POST";
        request.path = "/v1/models/check-updates";
        request.body = "{not json";  // never parsed
        httplib::Response response;
        testing::LogCapture log;
        // The front's record of the request, and its error answer's one log record.
        RequestContext record;
        const RequestContext::Serving serving(record);
        // A failed assertion leaves the whole test, so later rows do not run.
        ASSERT_TRUE(registry.dispatch(request, response)) << c.name;
        if (response.status >= 400) log_failed_request(request, response);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(models.calls, c.offline ? 0 : 1) << c.name;
        // Compared for equality, so the row that fails must log this text and the other rows must
        // not. The 409 row is logged as a failure too, but under different words.
        EXPECT_EQ(log.contains("- 500 Internal Server Error: Model update check failed: store unreadable"),
                  c.status == 500)
            << c.name;
    }
}

}  // namespace
}  // namespace nimbo
