// POST cloud/auth and DELETE cloud/auth/{provider}: an installed cloud
// provider's API key, held in memory only, set and cleared.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/models/model_manager.h"
#include "server/routes/nimbari/backends/backend_routes.h"
#include "server/services/cloud_provider_changes.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kBodyProviderArg =
    body_arg("provider", kNonEmptyStringSchema, "The installed provider's name.", {.required = true});
const RouteArg kApiKeyArg = body_arg("api_key", kNonEmptyStringSchema, "The API key.", {.required = true});
const RouteArg kPathProviderArg = path_arg("provider", kIdSchema, "The installed provider's name.", {.required = true});
const RouteErrorDoc kApiKeyError{ErrorKind::InvalidRequest, "", "`api_key` contains a control character"};
const RouteErrorDoc kKeyConflictError{409, "",
                                      "`NIMBARI_<PROVIDER>_API_KEY` is set and takes precedence, so the key is not "
                                      "stored; `error.type` is `auth_conflict` and `error.env_var` names the variable"};

json auth_state_schema(const char* description) {
    return {{"type", "object"},
            {"description", description},
            {"properties",
             {{"env_var_set",
               {{"type", "boolean"}, {"description", "Whether `NIMBARI_<PROVIDER>_API_KEY` is set for `nimbarid`."}}},
              {"runtime_key_set",
               {{"type", "boolean"}, {"description", "Whether a key is held in `nimbarid`'s memory."}}}}}};
}

json auth_state(const CloudApiKeyStatus& status) {
    return {{"env_var_set", status.env_var_set}, {"runtime_key_set", status.runtime_key_set}};
}

RouteSpec cloud_auth_spec() {
    json properties = {
        {"provider", {{"type", "string"}, {"description", "The provider the key was set for."}}},
        {"allow_insecure_http",
         {{"type", "boolean"},
          {"description", "Whether the provider may receive keys over `http://`, after this request."}}},
        {"auth_state", auth_state_schema("Which API keys are set for the provider.")},
        {"models_discovered",
         {{"type", "integer"}, {"description", "Chat models discovered with the key; `0` when discovery fails."}}},
        {"warnings",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Present when the provider's base URL is `http://`."}}},
        {"warning", {{"type", "string"}, {"description", "The warnings joined into one string, for older clients."}}}};
    return RouteSpec{
        .id = "nimbari.cloud_auth",
        .methods = {"POST"},
        .paths = {"cloud/auth"},
        .experimental = true,
        .args = {kBodyProviderArg, kApiKeyArg, kAllowInsecureHttpArg},
        .responses = {{ResponseFormat::Json,
                       {{"type", "object"},
                        {"required", {"provider", "allow_insecure_http", "auth_state", "models_discovered"}},
                        {"properties", properties}}}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kApiKeyError,
                   kProviderNotInstalledError, kInsecureHttpError, kKeyConflictError, kUnexpectedError},
        .error_format = ErrorFormat::OpenAi};
}

RouteSpec cloud_auth_provider_spec() {
    return RouteSpec{
        .id = "nimbari.cloud_auth_provider",
        .methods = {"DELETE"},
        .paths = {"cloud/auth/{provider}"},
        .experimental = true,
        .args = {kPathProviderArg},
        .responses = {{ResponseFormat::Json,
                       {{"type", "object"},
                        {"required", {"provider", "cleared_runtime_key", "auth_state"}},
                        {"properties",
                         {{"provider", {{"type", "string"}, {"description", "The provider whose key was cleared."}}},
                          {"cleared_runtime_key",
                           {{"type", "boolean"},
                            {"description",
                             "`false` when no in-memory key was present, for example when the only key came from "
                             "the environment variable."}}},
                          {"auth_state",
                           auth_state_schema("Which API keys are set for the provider, after the clear.")}}}}}},
        .errors = {kUnexpectedError},
        .request_format = RequestFormat::Raw};
}

void set_key(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    if (!ctx->cloud_providers) throw std::runtime_error("Cloud providers are not available");
    CloudProviderRegistry& registry = *ctx->cloud_providers;
    const std::string provider = json_string_or(request, kBodyProviderArg, "");
    const std::string key = json_string_or(request, kApiKeyArg, "");
    const bool allow = json_bool_or(request, kAllowInsecureHttpArg, false);
    if (const std::string why = validate_api_key(key); !why.empty()) {
        write_openai_error(response, kApiKeyError, why, "invalid_request_error");
        return;
    }
    if (!registry.has_provider(provider)) {
        write_provider_not_installed_error(response, provider);
        return;
    }
    const std::string base = registry.base_url(provider);
    if (is_plain_http_url(base) && !registry.allow_insecure_http(provider)) {
        if (!allow) {
            write_insecure_http_error(response, provider);
            return;
        }
        change_cloud_providers(
            *ctx, [&](CloudProviderRegistry& providers) { providers.set_allow_insecure_http(provider, true); });
    }
    if (!registry.set_api_key(provider, key)) {
        const std::string variable = cloud_api_key_env_var(provider);
        write_json_answer(response, kKeyConflictError.status,
                          {{"error",
                            {{"message", variable + " is set in the nimbarid process; the env var takes precedence "
                                                    "and the supplied API key was not stored."},
                             {"type", "auth_conflict"},
                             {"env_var", variable}}}});
        return;
    }
    const size_t models = ctx->model_manager ? ctx->model_manager->refresh_cloud_models(provider) : 0;
    json body = {{"provider", provider},
                 {"allow_insecure_http", registry.allow_insecure_http(provider)},
                 {"auth_state", auth_state(registry.api_key_status(provider))},
                 {"models_discovered", models}};
    attach_warnings(body, cloud_provider_http_warnings(base, true));
    write_json_answer(response, 200, body);
}

void handle_cloud_auth(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    set_key(ctx, request, response);
}

void handle_cloud_auth_provider(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    if (!ctx->cloud_providers) throw std::runtime_error("Cloud providers are not available");
    CloudProviderRegistry& registry = *ctx->cloud_providers;
    const json& value = request.get(kPathProviderArg);
    const std::string provider = value.is_string() ? value.get<std::string>() : std::string();
    const bool cleared = registry.clear_api_key(provider);
    const CloudApiKeyStatus status = registry.api_key_status(provider);
    if (!status.env_var_set && ctx->model_manager) ctx->model_manager->evict_cloud_models(provider);
    write_json_answer(response, 200,
                      {{"provider", provider}, {"cleared_runtime_key", cleared}, {"auth_state", auth_state(status)}});
}

}  // namespace

RouteRecord make_cloud_auth_route() {
    return {.spec = cloud_auth_spec(), .handle = handle_cloud_auth, .failure = kServerErrorReply};
}

RouteRecord make_cloud_auth_provider_route() {
    return {.spec = cloud_auth_provider_spec(), .handle = handle_cloud_auth_provider, .failure = kServerErrorReply};
}

}  // namespace nimbo
