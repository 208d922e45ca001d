// POST images/upscale: enlarges a base64 PNG with an upscaling model on a
// short-lived backend server object, without the router: the upscalers run a
// command-line tool per call, so nothing is loaded and no slot is taken.

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include "server/backends/backend_registry.h"
#include "server/backends/wrapped_server.h"
#include "server/config/runtime_config.h"
#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/routes/openai/images/image_routes.h"
#include "server/services/image_responses.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The three argument constants serve twice: the spec in `make_images_upscale_route` lists them,
// and `upscale` reads the request through them, so a name or rule changed here reaches both.
const RouteArg kImageArg = body_arg("image", kStringSchema, "Base64-encoded PNG image to upscale.", {.required = true});
const RouteArg kUpscaleModelArg =
    body_arg("model", kModelNameSchema,
             "The upscaling model to use, such as `RealESRGAN-x4plus` or `Remacri-4x-Murmelo`.", {.required = true});
const RouteArg kUpscaleFactorArg = body_arg("upscale_factor", {{"type", "number"}, {"minimum", 1.0}},
                                            "Optional scale factor for Murmelo (up to the upscaler's native scale).");

const RouteErrorDoc kNoUpscalingLabelError{ErrorKind::InvalidRequest, "", "`model` has no `upscaling` label"};
const RouteErrorDoc kUpscaleModelNotFoundError{ErrorKind::NotFound, "",
                                               "`model` names no model in the registry, or downloading it fails"};
const RouteErrorDoc kCannotUpscaleError{ErrorKind::UnsupportedOperation, "", "`model`'s recipe cannot upscale"};
const RouteErrorDoc kNoUpscaledImageError{ErrorKind::Internal, "", "The backend produces no upscaled image"};

// Takes its own copy of the shared image schema and rewords three descriptions. `operator[]` adds
// a missing key instead of failing, so a property renamed in `image_response_schema` would leave a
// stray entry here without any error.
json upscale_response_schema() {
    json schema = image_response_schema();
    auto& properties = schema["properties"];
    properties["created"]["description"] = "Unix timestamp of when the upscaled image was generated.";
    properties["data"]["description"] = "The upscaled image.";
    properties["data"]["items"]["properties"]["b64_json"]["description"] = "Base64-encoded PNG of the upscaled image.";
    return schema;
}

// The comparison is exact and case-sensitive: "Upscaling" does not match "upscaling". A model
// without labels has none of them.
bool has_label(const ModelInfo& model, const std::string& label) {
    return std::find(model.labels.begin(), model.labels.end(), label) != model.labels.end();
}

// The default factory, which `make_images_upscale_route` puts in place when it is given an empty
// one.
std::unique_ptr<WrappedServer> registry_upscale_server(const std::string& recipe, const BackendServerArgs& args) {
    return backends::create_server_for_recipe(recipe, args);
}

int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes the refusal of a model that cannot serve this request; false when it can.
bool refuse_model(const ModelInfo& model, const std::string& name, bool has_factor, httplib::Response& response) {
    // The label is checked before the factor, so a model without it gets this answer even when
    // `upscale_factor` would be refused as well.
    if (!has_label(model, "upscaling")) {
        write_openai_error(response, kNoUpscalingLabelError, "Upscale model is not labeled 'upscaling': " + name,
                           "invalid_request_error");
        return true;
    }
    // The recipe's trait decides, not the model's name, and it is looked up only when the request
    // carries a factor. Without `upscale_factor`, a labeled model of any recipe passes here.
    if (has_factor && !backends::recipe_trait(model.recipe, &backends::RecipeDef::takes_upscale_factor)) {
        write_openai_error(response, kCannotUpscaleError,
                           "`upscale_factor` is supported only for Murmelo upscale models.", "invalid_request_error");
        return true;
    }
    return false;
}

// Runs the request in order: find the model, download it if needed, build a server for its recipe,
// upscale, answer. Each early return has already written its response. The try block covers only
// the lookup and the download; what the factory or the upscaler throws leaves this function.
void upscale(ServerContext* ctx, const UpscaleServerFactory& factory, RouteRequest& request,
             httplib::Response& response) {
    const std::string name = request.get(kUpscaleModelArg).get<std::string>();
    const bool has_factor = request.has_arg(kUpscaleFactorArg);
    ModelInfo model;
    try {
        // Thrown into this function's own catch, so a missing context or manager gives the same
        // reply as an unknown model. Code after the block can rely on `ctx` being set.
        if (!ctx || !ctx->model_manager) throw std::runtime_error("No model manager");
        model = ctx->model_manager->get_model_info(name);
        // A refusal's record is its one line.
        if (refuse_model(model, name, has_factor, response)) return;
        log_request_line(request);
        // The download comes after the first refusal check, so a model that cannot serve the
        // request is turned away before anything is fetched.
        if (!ctx->model_manager->is_model_downloaded(name)) {
            LOG_INFO("Server") << "Upscale model not cached, downloading from its remote registry...";
            ctx->model_manager->download_model(model, true, {}, {});
            LOG_INFO("Server") << "Upscale model download complete: " << log::excerpt(name);
            // Reads the record again, because the one in `model` dates from before the download.
            // The labels, recipe and checkpoint path used from here on come from the new record,
            // which is why the refusal check is repeated.
            model = ctx->model_manager->get_model_info(name);
            if (refuse_model(model, name, has_factor, response)) return;
        }
    } catch (const std::exception&) {
        // Every standard exception from the lookup, the checks or the download ends here as one
        // not-found reply. The exception's own text is dropped.
        write_openai_error(response, kUpscaleModelNotFoundError, "Upscale model not found: " + log::excerpt(name),
                           "invalid_request_error");
        return;
    }

    const std::string image = request.get(kImageArg).get<std::string>();
    BackendServerArgs args;
    args.log_level = ctx->config ? ctx->config->log_level() : "info";
    args.model_manager = ctx->model_manager;
    args.backend_manager = ctx->backend_manager;
    args.cloud_providers = ctx->cloud_providers;
    // The server gets a pointer to the local `model`, which must outlive it. Locals are destroyed
    // in reverse order, so `server`, declared later, goes first.
    args.model = &model;
    const std::unique_ptr<WrappedServer> server = factory(model.recipe, args);
    // A `dynamic_cast` of a null pointer gives null, so this one test covers both a factory that
    // returned nothing and a server without the upscale interface.
    auto* upscaler = dynamic_cast<IUpscaleServer*>(server.get());
    if (!upscaler) {
        write_openai_error(response, kCannotUpscaleError, "Upscale is not supported by recipe: " + model.recipe,
                           "invalid_request_error");
        return;
    }
    server->set_loaded_model(name, model.checkpoint("main"), ModelType::Image, server->device_type(),
                             model.recipe_options);
    // 0.0 tells the upscaler that no factor was given. It cannot be confused with a valid one, as
    // the argument's minimum is 1.0: a request with 2 passes 2.0, one without the field passes
    // 0.0.
    const double factor = has_factor ? request.get(kUpscaleFactorArg).get<double>() : 0.0;
    const std::string result = upscaler->upscale(image, model.resolved_checkpoint_path("main"), factor, request.call);
    // The upscaler reports failure through an empty string, which must not reach the client as a
    // successful answer with an empty image.
    if (result.empty()) {
        write_openai_error(response, kNoUpscaledImageError, "Upscale failed", "server_error");
        return;
    }
    // The nested braces build an array holding one object, `{"created": ..., "data": [{"b64_json":
    // "..."}]}`, in line with the list form of the shared image schema.
    const json body = {{"created", unix_seconds()}, {"data", json::array({{{"b64_json", result}}})}};
    // With the `replace` handler, invalid UTF-8 in the result becomes a replacement character; the
    // default handler would throw.
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

// The factory is moved into the handler, so the route record keeps it for as long as the route
// exists. An empty one is replaced first, since `upscale` calls it without a check.
RouteRecord make_images_upscale_route(UpscaleServerFactory factory) {
    if (!factory) factory = registry_upscale_server;
    return {
        .spec =
            {
                .id = "openai.images_upscale",
                .methods = {"POST"},
                .paths = {"images/upscale"},
                .args = {kImageArg, kUpscaleModelArg, kUpscaleFactorArg},
                .responses = {{ResponseFormat::Json, upscale_response_schema()}},
                .errors = concat_error_docs(
                    {{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kNoUpscalingLabelError,
                      kUpscaleModelNotFoundError, kCannotUpscaleError, kNoUpscaledImageError},
                     image_route_error_docs()}),
                .error_format = ErrorFormat::OpenAi,
            },
        .handle = [factory = std::move(factory)](
                      ServerContext* ctx, RouteRequest& request,
                      httplib::Response& response) { upscale(ctx, factory, request, response); },
        .failure = kImageServerErrorReply,
    };
}

}  // namespace nimbo
