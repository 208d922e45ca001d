#pragma once
// The audio and image routes mounted on a loopback HTTP server over a real
// router and model loader, whose backend servers are MediaTestServers (the
// registry's for models of the recipe "openmoss"), and a small model catalog. One script per model name
// (tests/support/media_test_backend.h).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/backend_registry.h"
#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/core/api_route.h"
#include "server/core/route_registry.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/routes/openai/audio/audio_routes.h"
#include "server/routes/openai/images/image_routes.h"
#include "server/server_context.h"
#include "server/services/model_loader.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/media_test_backend.h"
#include "tests/support/router_harness.h"

namespace nimbo::testing {

// The router tests' models; a name marked missing reports no files until it is downloaded.
class MediaCatalog : public FakeModels {
public:
    void mark_missing(const std::string& name) {
        std::lock_guard<std::mutex> lock(missing_mutex_);
        missing_.insert(name);
    }
    bool is_model_downloaded(const std::string& name) override {
        std::lock_guard<std::mutex> lock(missing_mutex_);
        return !missing_.contains(name);
    }
    void download_model(const ModelInfo& model, bool, const backends::DownloadProgressCallback&,
                        const utils::CancelToken&) override {
        std::lock_guard<std::mutex> lock(missing_mutex_);
        ++downloads;
        missing_.erase(model.name);
    }

private:
    std::mutex missing_mutex_;
    std::set<std::string> missing_;  // guarded by missing_mutex_
};

class MediaRouteHarness {
public:
    MediaRouteHarness() : config(with_defaults(nlohmann::json::object())) {
        RouterOptions options;
        // OpenMOSS models get the registry's server (its child is the media stand-in).
        options.backend_factory = [this](const ModelInfo& model) -> std::unique_ptr<WrappedServer> {
            if (model.recipe == "openmoss") return nullptr;
            return std::make_unique<MediaTestServer>(script(model.name));
        };
        options.vram_sampler = [] { return -1.0; };
        router = std::make_unique<Router>(config, catalog, nullptr, std::move(options));
        loader = std::make_unique<ModelLoader>(router.get(), &catalog);
        ctx.router = router.get();
        ctx.model_manager = &catalog;
        ctx.model_loader = loader.get();
        ctx.config = &config;
        register_openai_audio_routes(registry, &ctx);
        registry.add(make_images_generations_route(), &ctx);
        registry.add(make_images_edits_route(), &ctx);
        registry.add(make_images_variations_route(), &ctx);
        // Upscalers of the recipe "upscaler-test" are MediaTestServers; others come from the registry.
        registry.add(make_images_upscale_route([this](const std::string& recipe, const BackendServerArgs& args) {
                         return recipe == "upscaler-test" ? std::make_unique<MediaTestServer>(script(args.model->name))
                                                          : std::unique_ptr<WrappedServer>{};
                     }),
                     &ctx);
        registry.mount(http);
        serving = std::make_unique<LoopbackServing>(http);
        client = std::make_unique<httplib::Client>("127.0.0.1", serving->port());
        client->set_read_timeout(30, 0);
    }
    ~MediaRouteHarness() {
        serving.reset();
        router->unload_model("");
    }

    std::shared_ptr<MediaScript> script(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& entry = scripts_[name];
        if (!entry) entry = std::make_shared<MediaScript>();
        return entry;
    }
    void add(const std::string& name, ModelType type, const std::string& recipe = "test",
             std::vector<std::string> labels = {}) {
        catalog.add(ModelInfo{.name = name, .recipe = recipe, .labels = std::move(labels), .type = type});
    }

    httplib::Result post_json(const std::string& path, const nlohmann::json& body) {
        return client->Post(path.c_str(), body.dump(), "application/json");
    }
    httplib::Result post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
        return client->Post(path.c_str(), items);
    }

    RuntimeConfig config;
    MediaCatalog catalog;
    std::unique_ptr<Router> router;
    std::unique_ptr<ModelLoader> loader;
    ServerContext ctx;
    RouteRegistry registry;
    httplib::Server http;
    std::unique_ptr<LoopbackServing> serving;
    std::unique_ptr<httplib::Client> client;

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MediaScript>> scripts_;  // guarded by mutex_
};

// The body of an answer as JSON; null when it is not JSON.
inline nlohmann::json body_json(const httplib::Result& result) {
    if (!result) return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
}

}  // namespace nimbo::testing
