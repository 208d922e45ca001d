// POST install: installs or updates a recipe's backend (blocking, streamed, or
// as a server-owned job), or registers a cloud provider when `backend` is "cloud".

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/backends/backend_manager.h"
#include "server/core/backend_replies.h"
#include "server/core/route_schemas.h"
#include "server/models/cloud/cloud_providers.h"
#include "server/models/model_manager.h"
#include "server/routes/nimbari/backends/backend_routes.h"
#include "server/services/cloud_provider_changes.h"
#include "server/services/download_manager.h"
#include "server/system_info/system_info.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kForceArg =
    body_arg("force", kBooleanSchema,
             "Local backends: if `true`, installs a backend this system does not support anyway. Defaults to `false`.");
const RouteArg kProviderArg =
    body_arg("provider", kStringSchema,
             "Cloud providers, which take `backend: \"cloud\"`, required: a short identifier matching `[a-z0-9_-]+`, "
             "such as `fireworks`, used as the provider's model-name prefix.");
const RouteArg kBaseUrlArg = body_arg(
    "base_url", kStringSchema, "Cloud providers, required: the provider's base URL, such as one ending in `/v1`.");
const RouteArg kApiKeyArg =
    body_arg("api_key", kStringSchema,
             "Cloud providers: an API key, held in `nimbarid`'s memory. The provider's environment variable takes "
             "precedence; see [`POST /v1/cloud/auth`](#post-v1cloudauth).");
const RouteArg kAuthHeaderNameArg =
    body_arg("auth_header_name", kStringSchema,
             "Cloud providers: the header that carries the API key. Defaults to `\"Authorization\"`.");
const RouteArg kAuthHeaderPrefixArg = body_arg("auth_header_prefix", kStringSchema,
                                               "Cloud providers: the text before the key in that header. Defaults to "
                                               "`\"Bearer \"`; pass `\"\"` for gateways that expect the bare key.");
const RouteArg kWireFormatArg =
    body_arg("wire_format", enum_schema({"openai", "anthropic"}),
             "Cloud providers: `\"openai\"` or `\"anthropic\"`. An `\"anthropic\"` provider is served only through "
             "[`POST /v1/messages`](#post-v1messages). Defaults to `\"openai\"`.");

const RouteErrorDoc kUnsupportedHereError{ErrorKind::InvalidRequest, "",
                                          "The backend is not supported on this system and `force` is not set"};
const RouteErrorDoc kCloudFieldsMissingError{ErrorKind::InvalidRequest, "",
                                             "A cloud install is missing `provider` or `base_url`, or one is empty"};
const RouteErrorDoc kProviderNameError{ErrorKind::InvalidRequest, "",
                                       "`provider` is longer than 64 characters or not lowercase `[a-z0-9_-]`"};
const RouteErrorDoc kBaseUrlError{ErrorKind::InvalidRequest, "",
                                  "`base_url` does not start with `https://` or `http://`, has no host, contains "
                                  "whitespace or carries user information"};
const RouteErrorDoc kAuthHeaderError{
    ErrorKind::InvalidRequest, "",
    "`auth_header_name` is empty, over 128 characters or not a valid HTTP header name, or `auth_header_prefix` is over "
    "128 characters or contains a control character"};

const RouteErrorDoc kApiKeyError{ErrorKind::InvalidRequest, "", "`api_key` contains a control character"};

std::string text(const RouteRequest& request, const RouteArg& arg) { return json_string_or(request, arg, ""); }

// Sets the auth header options the request carries; the fault of the first
// that fails its check, or "".
std::string read_auth_header_options(const RouteRequest& request, CloudProviderOptions& options) {
    if (request.has_arg(kAuthHeaderNameArg)) {
        options.auth_header_name = text(request, kAuthHeaderNameArg);
        if (std::string why = validate_auth_header_name(*options.auth_header_name); !why.empty()) return why;
    }
    if (request.has_arg(kAuthHeaderPrefixArg)) {
        options.auth_header_prefix = text(request, kAuthHeaderPrefixArg);
        return validate_auth_header_prefix(*options.auth_header_prefix);
    }
    return "";
}

json install_response_schema() {
    json manual =
        described(json{{"type", "object"},
                       {"title", "Manual setup"},
                       {"x-no-example", "Only a Mirel Lumbra running a kernel without the CWSR fix returns it."},
                       {"required", json::array({"action", "recipe", "backend"})},
                       {"properties",
                        {{"action", described(kStringSchema, "The setup guide's URL.")},
                         {"recipe", described(kStringSchema, "The recipe from the request.")},
                         {"backend", described(kStringSchema, "The backend from the request.")}}}},
                  "A backend that needs manual setup on this system, such as `tessar` on a Mirel Lumbra (`kv501`) "
                  "whose Linux kernel lacks the CWSR fix: nothing was installed.");
    json cloud = described(
        titled(object_schema(
                   {{"status", described(const_schema("success"), "Always `success`.")},
                    {"backend", described(const_schema("cloud"), "Always `cloud`.")},
                    {"provider", described(kStringSchema, "The provider's name, which prefixes its model names.")},
                    {"base_url", described(kStringSchema, "The provider's saved base URL.")},
                    {"allow_insecure_http",
                     described(kBooleanSchema, "Whether an API key may be sent to an `http://` base URL.")},
                    {"auth_header_name", described(kStringSchema, "The header that carries the API key.")},
                    {"auth_header_prefix", described(kStringSchema, "The text before the key in that header.")},
                    {"wire_format", described(enum_schema({"openai", "anthropic"}),
                                              "The API the provider speaks: `openai` or `anthropic`.")},
                    {"models_discovered",
                     described(kIntegerSchema,
                               "Chat models discovered with the resolved API key; `0` when no key resolves.")},
                    {"auth_state",
                     described(
                         object_schema(
                             {{"env_var_set", described(kBooleanSchema,
                                                        "Whether `NIMBARI_<PROVIDER>_API_KEY` is set for `nimbarid`.")},
                              {"runtime_key_set",
                               described(kBooleanSchema, "Whether a key is held in `nimbarid`'s memory.")}}),
                         "Which API keys are set for the provider.")},
                    {"warnings", described(kStringArraySchema,
                                           "Present when the base URL is `http://`, or when the provider's environment "
                                           "variable overrode `api_key`.")},
                    {"warning", described(kStringSchema, "The warnings joined into one string, for older clients.")}},
                   {"status", "backend", "provider", "base_url", "allow_insecure_http", "auth_header_name",
                    "auth_header_prefix", "wire_format", "models_discovered", "auth_state"}),
               "Cloud provider"),
        "A cloud provider registered.");
    const json job = described(titled(download_job_schema(), "Download job"),
                               "`stream: true` with `subscribe: false`: the server-owned download job just started.");
    return one_of_schema(
        {local_backend_schema("A local backend installed or already up to date."), manual, cloud, job});
}

// What a local install asks for.
struct LocalInstall {
    std::string recipe;
    std::string backend;
    bool stream = false;    // answers with progress events
    bool subscribe = true;  // with stream: follows the job instead of answering it at once
    bool force = false;     // installs where the system says unsupported too
    std::string source{};   // the release source; empty: the backend_source setting's
};

RouteSpec install_spec() {
    return RouteSpec{
        .id = "nimbari.install",
        .methods = {"POST"},
        .paths = {"install"},
        .args = {kRecipeArg, kBackendArg, kSseStreamArg, kForceArg, kBackendSourceArg, kProviderArg, kBaseUrlArg,
                 kApiKeyArg, kAllowInsecureHttpArg, kAuthHeaderNameArg, kAuthHeaderPrefixArg, kWireFormatArg,
                 kSubscribeArg},
        .responses = {{ResponseFormat::Json, install_response_schema()},
                      {ResponseFormat::EventStream, download_progress_event_schema()}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kLocalWithoutRecipeError,
                   kUndefinedBackendError, kUnsupportedHereError, kCloudFieldsMissingError, kProviderNameError,
                   kBaseUrlError, kAuthHeaderError, kApiKeyError, kInsecureHttpError, kUnexpectedError}};
}

// The install of one request, run by a job or a stream on another thread
// than the request's, with the request's download source.
DownloadManager::Work install_task(ServerContext* ctx, const LocalInstall& install) {
    BackendManager* manager = ctx->backend_manager;
    ModelManager* models = ctx->model_manager;
    return [manager, models, install](const backends::DownloadProgressCallback& progress,
                                      const utils::CancelToken& cancel) {
        // The stream's or job's token, for the waits that report nothing too.
        manager->install_backend(install.recipe, install.backend, install.force, progress,
                                 {.transfer = cancel, .source = install.source});
        invalidate_system_info_cache();
        if (models) models->invalidate_cache(false);
    };
}

void install_local(ServerContext* ctx, RouteRequest& request, httplib::Response& response,
                   const LocalInstall& install) {
    const std::string& recipe = install.recipe;
    const std::string& backend = install.backend;
    LOG_INFO("Server") << "Installing backend: " << log::excerpt(recipe) << ":" << log::excerpt(backend);
    if (!ctx->backend_manager) throw std::runtime_error("Backend installation is not available");
    invalidate_system_info_cache();
    const json info = get_system_info_with_cache();
    const json* entry = nullptr;
    if (info.is_object() && info.contains("recipes") && info["recipes"].is_object() &&
        info["recipes"].contains(recipe) && info["recipes"][recipe].is_object() &&
        info["recipes"][recipe].contains("backends") && info["recipes"][recipe]["backends"].is_object() &&
        info["recipes"][recipe]["backends"].contains(backend)) {
        entry = &info["recipes"][recipe]["backends"][backend];
    }
    if (entry && entry->is_object()) {
        const std::string state = entry->value("state", std::string("unsupported"));
        const std::string message = entry->value("message", std::string("Backend is not supported on this system."));
        const std::string action = entry->value("action", std::string());
        if (state == "unsupported" && !install.force) {
            write_json_answer(response, kUnsupportedHereError.status,
                              {{"error", "Cannot install " + recipe + ":" + backend + " on this system: " + message},
                               {"recipe", recipe},
                               {"backend", backend}});
            return;
        }
        if (const size_t link = action.find("https://");
            link != std::string::npos && action.find(".html") != std::string::npos) {
            write_json_answer(response, 200,
                              {{"action", action.substr(link)}, {"recipe", recipe}, {"backend", backend}});
            return;
        }
    }

    if (!install.stream) {
        // Run here rather than as a job, so that the install stops once its
        // client has gone or the MCP call that runs it is cancelled.
        const utils::CancelToken& cancel = request.call.cancel;
        try {
            ctx->backend_manager->install_backend(
                recipe, backend, install.force,
                [&cancel](const models::DownloadProgress&) { return !cancel.should_abort(); },
                {.transfer = cancel, .source = install.source});
        } catch (const std::exception&) {
            if (!cancel.should_abort()) throw;
            LOG_INFO("Server") << "Client disconnected, cancelled the install of " << log::excerpt(recipe) << ":"
                               << log::excerpt(backend);
            return;
        }
        invalidate_system_info_cache();
        if (ctx->model_manager) ctx->model_manager->invalidate_cache(false);
        write_local_backend_success(response, recipe, backend);
        return;
    }
    DownloadManager::Work task = install_task(ctx, install);
    if (!install.subscribe) {
        if (!ctx->download_manager) throw std::runtime_error("Download jobs are not available");
        const std::string key = ctx->backend_manager->backend_version_key(recipe, backend);
        const json job = ctx->download_manager->start(
            {.id = "backend:" + recipe + ":" + key, .type = "backend", .name = recipe + ":" + key}, std::move(task),
            true);
        write_json_answer(response, 200, job);
        return;
    }
    begin_download_event_stream(request, response, std::move(task));
}

void install_cloud_provider(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    if (!ctx->cloud_providers) throw std::runtime_error("Cloud providers are not available");
    CloudProviderRegistry& registry = *ctx->cloud_providers;
    const std::string provider = text(request, kProviderArg);
    const std::string base_url = text(request, kBaseUrlArg);
    const std::string api_key = text(request, kApiKeyArg);
    if (provider.empty() || base_url.empty()) {
        write_openai_error(response, kCloudFieldsMissingError,
                           "Cloud install requires 'provider' and 'base_url' string fields", "invalid_request_error");
        return;
    }
    if (const std::string why = validate_provider_name(provider); !why.empty()) {
        write_openai_error(response, kProviderNameError, why, "invalid_request_error");
        return;
    }
    if (const std::string why = validate_provider_base_url(base_url); !why.empty()) {
        write_openai_error(response, kBaseUrlError, why, "invalid_request_error");
        return;
    }
    CloudProviderOptions options;
    if (const std::string why = read_auth_header_options(request, options); !why.empty()) {
        write_openai_error(response, kAuthHeaderError, why, "invalid_request_error");
        return;
    }
    if (const std::string why = validate_api_key(api_key); !why.empty()) {
        write_openai_error(response, kApiKeyError, why, "invalid_request_error");
        return;
    }
    if (request.has_arg(kWireFormatArg)) options.wire_format = text(request, kWireFormatArg);
    if (request.has_arg(kAllowInsecureHttpArg))
        options.allow_insecure_http = json_bool_or(request, kAllowInsecureHttpArg, false);

    // Any key that would reach the provider counts, the one held in memory too.
    const bool opted_in = options.allow_insecure_http.value_or(registry.allow_insecure_http(provider));
    const CloudApiKeyStatus keys = registry.api_key_status(provider);
    if (is_plain_http_url(base_url) && !opted_in && (!api_key.empty() || keys.env_var_set || keys.runtime_key_set)) {
        write_insecure_http_error(response, provider);
        return;
    }
    LOG_INFO("Server") << "Installing cloud provider '" << log::excerpt(provider) << "' with base_url "
                       << log::excerpt(base_url);
    bool stored = false;
    change_cloud_providers(*ctx, [&](CloudProviderRegistry& providers) {
        providers.upsert(provider, base_url, options);
        if (!api_key.empty()) stored = providers.set_api_key(provider, api_key);
    });
    const size_t models = ctx->model_manager ? ctx->model_manager->refresh_cloud_models(provider) : 0;

    const CloudApiKeyStatus status = registry.api_key_status(provider);
    const CloudProvider saved = registry.find(provider).value_or(CloudProvider{.name = provider});
    json body = {{"status", "success"},
                 {"backend", "cloud"},
                 {"provider", provider},
                 {"base_url", saved.base_url},
                 {"allow_insecure_http", saved.allow_insecure_http},
                 {"auth_header_name", saved.auth_header_name},
                 {"auth_header_prefix", saved.auth_header_prefix},
                 {"wire_format", saved.wire_format},
                 {"models_discovered", models},
                 {"auth_state", {{"env_var_set", status.env_var_set}, {"runtime_key_set", status.runtime_key_set}}}};
    std::vector<std::string> warnings =
        cloud_provider_http_warnings(saved.base_url, status.env_var_set || status.runtime_key_set);
    if (!api_key.empty() && !stored)
        warnings.push_back(cloud_api_key_env_var(provider) + " is set; supplied api_key was ignored.");
    attach_warnings(body, warnings);
    write_json_answer(response, 200, body);
}

void handle_install(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    if (text(request, kBackendArg) == "cloud") {
        install_cloud_provider(ctx, request, response);
        return;
    }
    const std::string recipe = text(request, kRecipeArg);
    const std::string backend = text(request, kBackendArg);
    if (recipe.empty()) {
        write_plain_error(response, kLocalWithoutRecipeError, "A local backend requires 'recipe'");
        return;
    }
    install_local(ctx, request, response,
                  {.recipe = recipe,
                   .backend = backend,
                   .stream = json_bool_or(request, kSseStreamArg, false),
                   .subscribe = json_bool_or(request, kSubscribeArg, true),
                   .force = json_bool_or(request, kForceArg, false),
                   .source = text(request, kBackendSourceArg)});
}

}  // namespace

RouteRecord make_install_route() {
    return {.spec = install_spec(), .handle = handle_install, .failure = kPlainErrorReply};
}

}  // namespace nimbo
