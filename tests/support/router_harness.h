#pragma once
// A router over test backend kinds: a catalog in memory, settings over the
// shipped defaults, and one script per model name shared by every server made
// for it. A recipe named in `kinds` gets that backend kind, any other the
// plain TestBackendServer.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/config/settings_table.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "tests/support/eventually.h"
#include "tests/support/test_backend_server.h"

namespace nimbo::testing {

using namespace std::chrono_literals;
using models::RecipeOptions;
using nlohmann::json;

// Models by scoped name; a bare name resolves to "user." + name when that exists.
class FakeModels : public nimbo::ModelManager {
public:
    void add(ModelInfo info) {
        std::lock_guard<std::mutex> lock(mutex_);
        models_[info.name] = std::move(info);
    }
    void remove(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        models_.erase(name);
    }
    bool model_exists(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return models_.contains(name);
    }
    std::optional<std::string> resolve_alias(const std::string&) const override { return std::nullopt; }
    std::string resolve_requested_name(const std::string& name) const override { return name; }
    ModelInfo get_model_info(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = models_.find(name);
        if (it == models_.end()) throw std::runtime_error("Model not found: " + name);
        return it->second;
    }
    std::string resolve_model_name(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return models_.contains("user." + name) ? "user." + name : name;
    }
    // By exact name only: the catalog has no aliases.
    std::optional<models::ModelMatch> find_model(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = models_.find(name);
        if (it == models_.end()) return std::nullopt;
        return models::ModelMatch{.resolved_name = name,
                                  .display_name = name,
                                  .info = std::make_shared<const ModelInfo>(it->second),
                                  .via_alias = false};
    }
    std::map<std::string, ModelInfo> get_models() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return models_;
    }
    std::map<std::string, ModelInfo> get_downloaded_models() const override {
        std::map<std::string, ModelInfo> downloaded = get_models();
        std::erase_if(downloaded, [](const auto& entry) { return !entry.second.downloaded; });
        return downloaded;
    }
    std::string filter_reason(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = filtered.find(name);
        return it == filtered.end() ? std::string() : it->second;
    }
    bool is_user_model(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return user_models.contains(name.starts_with("user.") ? name.substr(5) : name);
    }
    // A model's files are on disk unless its record says it is not downloaded.
    bool is_model_downloaded(const std::string& name) override { return get_model_info(name).downloaded; }
    DownloadPolicy download_policy_for(const ModelInfo& model) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return backend_managed.contains(model.name) ? DownloadPolicy::Backend : DownloadPolicy::Store;
    }
    // Counts the call, then fails as a manager without a download service does.
    void download_model(const ModelInfo& model, bool do_not_upgrade, const backends::DownloadProgressCallback& progress,
                        const utils::CancelToken& cancel) override {
        ++downloads;
        ModelManager::download_model(model, do_not_upgrade, progress, cancel);
    }

    // Set before the manager is used.
    std::map<std::string, std::string> filtered;
    std::set<std::string> backend_managed;
    std::set<std::string> user_models;  // rows of user_models.json, by bare name
    std::atomic<int> downloads{0};

private:
    mutable std::mutex mutex_;
    std::map<std::string, ModelInfo> models_;
};

inline nlohmann::json with_defaults(const nlohmann::json& settings) {
    json document = nimbo::shipped_defaults();
    // No pool limit and no global automatic eviction unless a test asks.
    document.merge_patch({{"max_loaded_models", -1}, {"auto_evict", false}});
    document.merge_patch(settings);
    return document;
}

inline nlohmann::json chat_call(WrappedServer& server) {
    return dynamic_cast<ICompletionServer&>(server).chat_completion({}, CallRecord::none());
}

class RouterHarness {
public:
    explicit RouterHarness(const json& settings = json::object(), nimbo::RouterOptions options = {})
        : config(with_defaults(settings)) {
        options.backend_factory = [this](const ModelInfo& model) -> std::unique_ptr<WrappedServer> {
            if (const auto kind = kinds.find(model.recipe); kind != kinds.end())
                return kind->second(script(model.name));
            return std::make_unique<TestBackendServer>(script(model.name));
        };
        if (!options.vram_sampler) options.vram_sampler = [] { return -1.0; };
        router = std::make_unique<Router>(config, models, nullptr, std::move(options));
    }

    std::shared_ptr<BackendScript> script(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& entry = scripts_[name];
        if (!entry) entry = std::make_shared<BackendScript>();
        return entry;
    }
    void add(const std::string& name, ModelType type = ModelType::Llm, const std::string& recipe = "test",
             nimbo::DeviceType device = nimbo::DEVICE_CPU) {
        models.add(ModelInfo{.name = name, .recipe = recipe, .downloaded = true, .type = type, .device = device});
    }
    void load(const std::string& name, const json& options = json::object(), const LoadRequest& request = {}) {
        const ModelInfo info = models.get_model_info(models.resolve_model_name(name));
        router->load_model(name, info, RecipeOptions(info.recipe, options), request);
    }
    // The loader's road: check, then load when missing.
    void ensure_loaded(const std::string& name) {
        if (!router->is_loaded_with_residency(name, ResidencyClass::Standard)) load(name);
    }
    json chat(const std::string& name) { return router->execute({{"model", name}}, chat_call); }
    TestBackendServer& backend(const std::string& name) {
        return dynamic_cast<TestBackendServer&>(*router->find_server(name));
    }

    // Backend kinds by recipe name; set before the first load of such a model.
    std::map<std::string, std::function<std::unique_ptr<WrappedServer>(std::shared_ptr<BackendScript>)>> kinds;
    nimbo::RuntimeConfig config;
    FakeModels models;
    std::unique_ptr<Router> router;

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<BackendScript>> scripts_;
};

// A sink that keeps what was written and whether it was ended.
struct CollectingSink {
    httplib::DataSink sink;
    std::string written;
    bool done = false;
    CallRecord call;  // the stream's call record
    CollectingSink() {
        sink.write = [this](const char* data, size_t size) {
            written.append(data, size);
            return true;
        };
        sink.done = [this] { done = true; };
    }
};

}  // namespace nimbo::testing
