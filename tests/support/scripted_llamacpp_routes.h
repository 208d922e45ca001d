#pragma once
// A route test over HTTP whose llama.cpp models run the scripted backend
// child in place of llama-server: the real llama.cpp backend server, model
// loader and router, so requests and answers travel the whole way. A test
// registers its route group, adds models, and scripts a loaded model's child.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/llamacpp_server.h"
#include "server/core/route_registry.h"
#include "server/front/upgradable_http_server.h"
#include "server/recipes/model_type_labels.h"
#include "server/server_context.h"
#include "server/services/model_loader.h"
#include "tests/support/loopback_front.h"
#include "tests/support/loopback_serving.h"
#include "tests/support/router_harness.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_paths.h"

namespace nimbo::testing {

class ScriptedLlamaCppRoutes : public ::testing::Test {
protected:
    using RegisterRoutes = std::function<void(RouteRegistry&, ServerContext*)>;

    ScriptedLlamaCppRoutes() {
        harness_.kinds["llamacpp"] = [](std::shared_ptr<BackendScript>) {
            return std::make_unique<backends::LlamaCppServer>("warning", nullptr, nullptr);
        };
        ctx_.router = harness_.router.get();
        ctx_.model_manager = &harness_.models;
        ctx_.model_loader = &loader_;
    }

    // Mounts the routes and starts serving them, through the real front when
    // `through_front` (which gives each request its record, as the server
    // does), else by the library alone; call once, in the constructor.
    void serve(const RegisterRoutes& register_routes, bool through_front = false) {
        register_routes(registry_, &ctx_);
        registry_.mount(http_);
        if (through_front) {
            front_ = std::make_unique<LoopbackFront>(http_);
        } else {
            serving_ = std::make_unique<LoopbackServing>(http_);
        }
    }
    int port() const { return front_ ? front_->port() : serving_->port(); }

    // A llama.cpp model whose type follows its labels; its file is a stub.
    void add_model(const std::string& name, const std::vector<std::string>& labels = {"chat"}, bool downloaded = true) {
        const std::string path = (dir_ / (name + ".gguf")).string();
        std::ofstream(path) << "GGUF";
        ModelInfo model;
        model.name = name;
        model.recipe = "llamacpp";
        model.labels = labels;
        model.type = model_type_from_labels(labels);
        model.downloaded = downloaded;
        model.device = DEVICE_CPU;
        model.checkpoints["main"] = model.resolved_paths["main"] = path;
        model.recipe_options = models::RecipeOptions("llamacpp", {{"llamacpp_backend", "system"}, {"ctx_size", 512}});
        harness_.models.add(model);
    }

    httplib::Client client() const {
        httplib::Client client("127.0.0.1", port());
        client.set_read_timeout(30);
        return client;
    }
    httplib::Result post(const std::string& path, const nlohmann::json& body) {
        return client().Post(path, body.dump(), "application/json");
    }
    httplib::Result post_text(const std::string& path, const std::string& body) {
        return client().Post(path, body, "application/json");
    }
    httplib::Result get(const std::string& path) { return client().Get(path); }

    // The next answers of the loaded model's child follow `script` (null: the default again).
    void script_child(const std::string& model, const nlohmann::json& script) {
        const auto server = harness_.router->find_server(model);
        ASSERT_TRUE(server) << model << " is not loaded";
        httplib::Client child(server->base_url());
        const auto reply = child.Post("/control/script", script.dump(), "application/json");
        ASSERT_TRUE(reply && reply->status == 200);
    }

    void load(const std::string& model) { loader_.ensure_loaded(model, nlohmann::json::object()); }

    ScopedTempDir dir_;
    ScopedEnv bin_{"NIMBARI_LLAMACPP_SYSTEM_BIN", scripted_backend_path()};
    ScopedEnv lenient_{"NIMBO_SCRIPTED_IGNORE_UNKNOWN_FLAGS", "1"};
    RouterHarness harness_;
    ModelLoader loader_{harness_.router.get(), &harness_.models};
    ServerContext ctx_;
    RouteRegistry registry_;
    // Served by the library alone it acts as a plain library server: without
    // the front, its handlers find no request's record.
    RoutedHttpServer http_;
    std::unique_ptr<LoopbackServing> serving_;
    std::unique_ptr<LoopbackFront> front_;
};

// The JSON lines of a newline-delimited body, each line parsed.
inline std::vector<nlohmann::json> json_lines(const std::string& body) {
    std::vector<nlohmann::json> lines;
    std::size_t start = 0;
    for (std::size_t end = body.find('\n'); end != std::string::npos; end = body.find('\n', start)) {
        lines.push_back(nlohmann::json::parse(body.substr(start, end - start)));
        start = end + 1;
    }
    EXPECT_EQ(start, body.size()) << "the body does not end with a line feed: " << body;
    return lines;
}

}  // namespace nimbo::testing
