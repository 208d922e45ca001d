// The admin gate of backend arguments over real HTTP, with the real
// middleware deciding who is admin.

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/api_route.h"
#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "tests/support/loopback_serving.h"

using nlohmann::json;
using namespace nimbo;

namespace {

class LoadLikeRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;
    RouteSpec spec() const override {
        RouteSpec s;
        s.id = "test.load";
        s.methods = {"POST"};
        s.paths = {"load"};
        s.args = {kModelNameArg};
        s.errors = {kAdminRequiredError};
        return s;
    }
    void handle(RouteRequest& request, httplib::Response& response) override {
        // On refusal the gate has already filled in the response, so the handler must return
        // without touching it; the 403 and its JSON body come from there.
        if (!require_admin_for_overrides(request, response)) return;
        response.set_content(R"({"status":"success"})", "application/json");
    }
};

class AdminGateTest : public ::testing::Test {
protected:
    // Brings up the server with the given admin key, or with none when admin_key is null. The
    // environment has to be set before the middleware is built, and the routes mounted before
    // serving starts.
    void start(const char* admin_key) {
        // Keeps a key in the surrounding environment from changing the outcome.
        unsetenv("NIMBARI_API_KEY");
        if (admin_key) {
            setenv("NIMBARI_ADMIN_API_KEY", admin_key, 1);
        } else {
            unsetenv("NIMBARI_ADMIN_API_KEY");
        }
        middleware_ = std::make_unique<RequestMiddleware>(nullptr, &registry_);
        // Cleared at once so the key can't leak into later tests in this process; the middleware
        // must therefore have read it during construction.
        unsetenv("NIMBARI_ADMIN_API_KEY");
        ctx_.middleware = middleware_.get();
        registry_.add(std::make_unique<LoadLikeRoute>(&ctx_));
        registry_.mount(server_);
        serving_.emplace(server_);
        port_ = serving_->port();
    }

    void TearDown() override { serving_.reset(); }

    // An empty token sends no Authorization header at all, which stands for an anonymous caller.
    httplib::Result post(const std::string& body, const std::string& token = "") {
        httplib::Client c("127.0.0.1", port_);
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return c.Post("/v1/load", headers, body, "application/json");
    }

    ServerContext ctx_;
    RouteRegistry registry_;
    std::unique_ptr<RequestMiddleware> middleware_;
    httplib::Server server_;
    // Declared after the server, registry and context it depends on, so it would also be destroyed
    // before them.
    std::optional<nimbo::testing::LoopbackServing> serving_;
    int port_ = 0;
};

constexpr const char* kGuarded = R"({"model_name": "m", "llamacpp_args": "--threads 4"})";

TEST_F(AdminGateTest, BackendArgumentsNeedTheAdminKey) {
    start("adm-secret");
    auto refused = post(kGuarded);
    // A Result is false when no response arrived, and reading its status would then dereference
    // null.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(json::parse(refused->body),
              json({{"code", "admin_required"},
                    {"error",
                     "Admin authorization is required to change backend arguments or collection manifest "
                     "sources"}}));

    // Differs from the key only in the case of its last letter, so the comparison must be exact.
    auto wrong = post(kGuarded, "adm-secreT");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);

    auto admitted = post(kGuarded, "adm-secret");
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->status, 200);

    // Only guarded members are gated.
    auto ordinary = post(R"({"model_name": "m", "args": "x"})");
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(ordinary->status, 200);
}

// With no admin key configured the gate is open: the guarded body that drew a 403 above now gets
// 200 without a token.
TEST_F(AdminGateTest, WithoutAnAdminKeyEveryCallerPasses) {
    start(nullptr);
    auto res = post(kGuarded);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

}  // namespace
