#include "server/services/model_registration.h"

#include <chrono>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/core/error_bodies.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/server_context.h"
#include "server/utils/log.h"

namespace nimbo {

namespace {

constexpr int kDeleteRetries = 3;
constexpr int kDeleteRetrySeconds = 5;

bool file_in_use(const std::string& message) {
    for (const char* sign : {"being used by another process", "Permission denied", "resource busy"}) {
        if (message.find(sign) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

void ModelRegistrationService::delete_model_files(const ServerContext& ctx, const std::string& model) {
    if (ctx.router && ctx.router->is_model_loaded(model)) {
        LOG_INFO("Server") << "Model is loaded, unloading before delete: " << model;
        ctx.router->unload_model(model);
    }
    for (int retry = 1;; ++retry) {
        try {
            ctx.model_manager->delete_model(model);
            return;
        } catch (const std::exception& e) {
            if (retry > kDeleteRetries || !file_in_use(e.what())) throw;
            LOG_INFO("Server") << "Delete failed (file in use), retry " << retry << "/" << kDeleteRetries << " in "
                               << kDeleteRetrySeconds << "s...";
            std::this_thread::sleep_for(std::chrono::seconds(kDeleteRetrySeconds));
        }
    }
}

bool ModelRegistrationService::reject_if_offline(const ServerContext& ctx, httplib::Response& response) {
    if (!ctx.config || !ctx.config->offline()) return false;
    write_plain_error(response, kOfflineError, "Nimbarid is in offline mode, models not downloaded");
    return true;
}

void respond_delete_error(const std::exception& error, const RouteErrorDoc& not_found, httplib::Response& response) {
    const std::string message = error.what();
    const bool missing =
        message.find("Model not found") != std::string::npos || message.find("not supported") != std::string::npos;
    response.status = missing ? not_found.status : kDeleteFailedError.status;
    response.set_content(
        nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
        "application/json");
}

}  // namespace nimbo
