#pragma once
// The job operations bound by JobOps::build to a router over test backend
// kinds, a model catalog in memory, the model loader and the model JSON view,
// as the Server binds them: models of the recipe "media" get a
// MediaTestServer, any other a TestBackendServer; one script per model name.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "server/jobs/job_operations.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/services/job_ops/job_model_state.h"
#include "server/services/job_ops/job_ops.h"
#include "server/services/model_json_view.h"
#include "server/services/model_loader.h"
#include "tests/support/job_error_of.h"
#include "tests/support/media_test_backend.h"
#include "tests/support/router_harness.h"

namespace nimbo::testing {

using jobs::ojson;

class JobOpsHarness {
public:
    JobOpsHarness() : config(with_defaults(nlohmann::json::object())) {
        RouterOptions options;
        options.backend_factory = [this](const ModelInfo& model) -> std::unique_ptr<WrappedServer> {
            if (model.recipe == "media") return std::make_unique<MediaTestServer>(media(model.name));
            return std::make_unique<TestBackendServer>(script(model.name));
        };
        options.vram_sampler = [] { return -1.0; };
        router = std::make_unique<Router>(config, models, nullptr, std::move(options));
        loader = std::make_unique<ModelLoader>(router.get(), &models);
        json_view = std::make_unique<ModelJsonView>(models, router.get());
        context.router = router.get();
        context.model_manager = &models;
        context.model_loader = loader.get();
        context.model_json_view = json_view.get();
        context.config = &config;
        ops = JobOps::build(context, &states);
    }
    ~JobOpsHarness() { router->unload_model(""); }

    std::shared_ptr<BackendScript> script(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& entry = scripts_[name];
        if (!entry) entry = std::make_shared<BackendScript>();
        return entry;
    }
    std::shared_ptr<MediaScript> media(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& entry = media_scripts_[name];
        if (!entry) entry = std::make_shared<MediaScript>();
        return entry;
    }
    void add(const std::string& name, ModelType type = ModelType::Llm, const std::string& recipe = "test",
             std::vector<std::string> labels = {}, bool downloaded = true) {
        models.add(ModelInfo{
            .name = name, .recipe = recipe, .labels = std::move(labels), .downloaded = downloaded, .type = type});
    }

    using ParamsMember = std::function<ojson(const ojson&, const std::atomic<bool>&)> jobs::OpProviders::*;
    // One call of a provider member with the given flag (a clear one by default).
    ojson call(ParamsMember member, const ojson& params, const std::atomic<bool>& cancel) {
        return (ops.*member)(params, cancel);
    }
    ojson call(ParamsMember member, const ojson& params) { return call(member, params, clear_); }
    using LoadMember = std::function<ojson(const ojson&, bool, const std::atomic<bool>&)> jobs::OpProviders::*;
    // The load provider for a job whose creator held admin authorization, or not.
    ojson call(LoadMember member, const ojson& params, const std::atomic<bool>& cancel, bool admin_authorized = false) {
        return (ops.*member)(params, admin_authorized, cancel);
    }
    ojson call(LoadMember member, const ojson& params, bool admin_authorized = false) {
        return call(member, params, clear_, admin_authorized);
    }

    RuntimeConfig config;
    FakeModels models;
    std::unique_ptr<Router> router;
    std::unique_ptr<ModelLoader> loader;
    std::unique_ptr<ModelJsonView> json_view;
    ServerContext context;
    std::shared_ptr<jobs::JobModelStates> states;
    jobs::OpProviders ops;

private:
    std::atomic<bool> clear_{false};
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<BackendScript>> scripts_;      // guarded by mutex_
    std::map<std::string, std::shared_ptr<MediaScript>> media_scripts_;  // guarded by mutex_
};

}  // namespace nimbo::testing
