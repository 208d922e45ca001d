// The registration service's delete of a model that another caller unloads
// between the delete's loaded check and its own unload: "not loaded" then is
// what the delete needs, and the files are deleted.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "server/server_context.h"
#include "server/services/model_registration.h"
#include "tests/support/log_capture.h"
#include "tests/support/router_harness.h"

namespace nimbo {
namespace {

// The router's models, and the deletes asked of them.
class DeletingModels : public testing::FakeModels {
public:
    void delete_model(const std::string& name) override {
        std::lock_guard lock(mutex_);
        deleted_.push_back(name);
    }
    std::vector<std::string> deleted() {
        std::lock_guard lock(mutex_);
        return deleted_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> deleted_;
};

TEST(ModelDeletionTest, AModelUnloadedBetweenTheCheckAndTheUnloadIsStillDeleted) {
    testing::RouterHarness harness;
    harness.add("m");
    harness.load("m");
    DeletingModels models;
    ServerContext ctx;
    ctx.router = harness.router.get();
    ctx.model_manager = &models;
    testing::LogCapture log;

    // The session holds the delete's unload back after its check has seen the model loaded.
    ASSERT_TRUE(harness.router->acquire_exclusive_session());
    auto deleting = std::async(std::launch::async, [&] { ModelRegistrationService::delete_model_files(ctx, "m"); });
    ASSERT_TRUE(testing::eventually([&] { return log.contains("Model is loaded, unloading before delete: m"); }));
    harness.router->unload_model("m");
    harness.router->release_exclusive_session();

    EXPECT_NO_THROW(deleting.get());
    EXPECT_EQ(models.deleted(), std::vector<std::string>{"m"});
    EXPECT_FALSE(harness.router->is_model_loaded("m"));
}

}  // namespace
}  // namespace nimbo
