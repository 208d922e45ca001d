#include "server/services/cloud_provider_changes.h"

#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/core/error_bodies.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/server_context.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// One change and its write at a time, so that an undo never drops another change.
std::mutex& change_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void write_insecure_http_error(httplib::Response& response, const std::string& provider) {
    write_openai_error(response, kInsecureHttpError,
                       "Cloud provider '" + provider +
                           "' uses http://. Set allow_insecure_http=true to explicitly opt in before storing or using "
                           "an API key over plaintext HTTP.",
                       "invalid_request_error");
}

void write_provider_not_installed_error(httplib::Response& response, const std::string& provider) {
    write_openai_error(response, kProviderNotInstalledError, "Cloud provider '" + provider + "' is not installed",
                       "invalid_request_error");
}

void change_cloud_providers(const ServerContext& context, const std::function<void(CloudProviderRegistry&)>& change) {
    CloudProviderRegistry& registry = *context.cloud_providers;
    std::lock_guard<std::mutex> lock(change_mutex());
    CloudProviderRegistry::State before = registry.state();
    change(registry);
    if (context.config_dir.empty()) return;
    try {
        const nlohmann::json providers = registry.to_json();
        ConfigFile::update(context.config_dir,
                           [&providers](nlohmann::json& document) { document["cloud_providers"] = providers; });
    } catch (const std::exception& e) {
        registry.restore(std::move(before));
        LOG_WARNING("Server") << "Failed to persist cloud_providers to config.json: " << e.what();
        throw std::runtime_error(std::string("Failed to persist cloud_providers to config.json: ") + e.what());
    }
}

}  // namespace nimbo
