// Which model a content tool uses when the call leaves "model" out, and the
// two ready answers when it cannot use one: ask the client to name a model or
// allow the default's download, or say that a user model does not run here.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/core/route_helpers.h"
#include "server/models/model_manager.h"
#include "server/recipes/model_info.h"
#include "server/router/router.h"
#include "server/services/mcp/mcp_content_tools.h"
#include "server/services/mcp/mcp_server.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

std::string text_member(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string loaded_model_of_kind(const Router* router, const std::string& kind) {
    if (!router) return {};
    for (const json& record : router->get_all_loaded_models_info()) {
        const std::string name = text_member(record, "model_name");
        if (text_member(record, "type") == kind && !name.empty()) return name;
    }
    return {};
}

std::string downloaded_model_of_type(const ModelManager* models, ModelType type) {
    if (!models) return {};
    for (const auto& [scoped, model] : models->get_scoped_models()) {
        if (model.downloaded && model.type == type) return scoped;
    }
    return {};
}

// The first suggested model, by client-facing name, whose recipe holds one of the fragments.
std::string portable_suggestion(const ModelManager& models, const std::vector<std::string>& recipes) {
    for (const auto& [name, model] : models.get_models()) {
        if (!model.suggested) continue;
        for (const std::string& fragment : recipes) {
            if (model.recipe.find(fragment) != std::string::npos) return name;
        }
    }
    return {};
}

}  // namespace

ContentModelChoice McpServer::resolve_content_model(const json& arguments, const ContentModelSearch& search) const {
    const std::string& kind = search.kind;
    // A "model" that is no string, or is empty, counts as absent.
    const std::string requested = text_member(arguments, "model");
    if (!requested.empty()) {
        std::string model = model_manager_ ? model_manager_->resolve_requested_name(requested) : requested;
        const std::string refusal =
            router_ ? other_model_type_refusal(*router_, model, search.type, search.noun) : std::string();
        if (!refusal.empty()) return {.result = make_error_result(refusal)};
        return {.model = std::move(model)};
    }
    if (std::string loaded = loaded_model_of_kind(router_, kind); !loaded.empty()) return {.model = loaded};
    if (std::string downloaded = downloaded_model_of_type(model_manager_, search.type); !downloaded.empty()) {
        return {.model = downloaded};
    }
    if (search.allow_download && default_model_offered(model_manager_, search.default_model)) {
        return {.model = search.default_model};
    }
    return {.result = needs_model_result(model_manager_, kind, search.default_model, "an explicit model name")};
}

bool default_model_offered(const ModelManager* models, const std::string& default_model) {
    return !models || models->model_exists(default_model);
}

json needs_model_result(const ModelManager* models, const std::string& kind, const std::string& default_model,
                        const std::string& hint) {
    // A download the client is told to allow would fail on a name this
    // server's model list does not hold: the client is asked for a name alone.
    const bool offered = default_model_offered(models, default_model);
    std::string message = "No " + kind +
                          " model is currently loaded or downloaded on this nimbari server. Re-call this tool with "
                          "an explicit `model` (" +
                          hint + "; call `nimbari_list_models` to see what's available)";
    message +=
        offered ? ", or pass `allow_download: true` to download and load the default (" + default_model +
                      "), which may be a multi-GB download."
                : ": this server's model list has no default " + kind + " model (" + default_model + ") to download.";
    json retry = {{"status", "needs_model"}, {"tool_type", kind}, {"retry_with", {{"model", hint}}}};
    if (offered) {
        retry["default_model"] = default_model;
        retry["retry_with"]["allow_download"] = true;
    }
    return {{"content", json::array({make_text_content(message), make_text_content(retry.dump())})}, {"isError", true}};
}

json model_unavailable_result(const ModelManager* models, const std::string& name, const std::string& capability,
                              const std::vector<std::string>& recipes) {
    // Unknown names that are no user model fail later, when they are loaded.
    if (!models || models->model_exists(name) || !models->is_user_model(name)) return nullptr;
    std::string reason = models->filter_reason(name);
    if (reason.empty()) reason = "This model is not available on the running nimbari server.";
    std::string message = "Model '" + name + "' is not available on this nimbari server. " + reason;
    if (!recipes.empty()) {
        const std::string suggestion = portable_suggestion(*models, recipes);
        message += suggestion.empty() ? " Call `nimbari_list_models` to discover what's available."
                                      : " Try '" + suggestion + "' for portable " + capability +
                                            ", or call `nimbari_list_models` to see what's available.";
    }
    return {{"content", json::array({make_text_content(message)})}, {"isError", true}};
}

}  // namespace nimbo
