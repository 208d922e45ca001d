#pragma once
// The job, video and extra inference routes mounted on a loopback HTTP server
// over the job manager, router and children of JobsOnModels
// (tests/services/job_ops/jobs_on_models_harness.h): the sd-server and
// trellis-server stand-ins, in-process MediaTestServers for models of the
// recipe "media", and the tiny llama model on the real llama-server.

#include <httplib.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/core/request_middleware.h"
#include "server/core/route_registry.h"
#include "server/routes/nimbari/inference/inference_routes.h"
#include "server/routes/nimbari/jobs/job_routes.h"
#include "server/routes/nimbari/videos/video_routes.h"
#include "tests/services/job_ops/jobs_on_models_harness.h"
#include "tests/support/loopback_serving.h"

namespace nimbo::testing {

class RoutesOnModels : public JobsOnModels {
protected:
    void SetUp() override {
        JobsOnModels::SetUp();
        context_.job_manager = manager_.get();
        middleware_ = std::make_unique<RequestMiddleware>(&config_, &registry_);
        context_.middleware = middleware_.get();
        register_inference_routes(registry_, &context_);
        register_job_routes(registry_, &context_);
        register_video_routes(registry_, &context_);
        registry_.mount(http_);
        serving_ = std::make_unique<LoopbackServing>(http_);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", serving_->port());
        client_->set_read_timeout(60, 0);
    }
    void TearDown() override {
        serving_.reset();
        JobsOnModels::TearDown();
    }

    // A model of the recipe "media" with its own script.
    std::shared_ptr<MediaScript> add_media_model(const std::string& name, ModelType type) {
        models_.add(ModelInfo{.name = name, .recipe = "media", .downloaded = true, .type = type});
        auto& script = scripts_[name];
        script = std::make_shared<MediaScript>();
        return script;
    }

    httplib::Result post(const std::string& path, const std::string& body) {
        return client_->Post(path.c_str(), body, "application/json");
    }
    httplib::Result post_json(const std::string& path, const nlohmann::json& body) { return post(path, body.dump()); }
    httplib::Result get(const std::string& path) { return client_->Get(path.c_str()); }
    // The body of an answer as JSON (members in their order); null when it is not JSON.
    static jobs::ojson body_of(const httplib::Result& result) {
        if (!result) return nullptr;
        return jobs::ojson::parse(result->body, nullptr, false);
    }

    RouteRegistry registry_;
    std::unique_ptr<RequestMiddleware> middleware_;
    httplib::Server http_;
    std::unique_ptr<LoopbackServing> serving_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace nimbo::testing
