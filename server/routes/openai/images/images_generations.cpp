// POST images/generations: an image from a text prompt on the loaded image model.

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/images/image_routes.h"
#include "server/services/image_responses.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kPromptArg =
    body_arg("prompt", kStringSchema, "The text description of the image to generate.", {.required = true});
const RouteArg kSizeArg =
    body_arg("size", kStringSchema,
             "Image size as `WIDTHxHEIGHT`, such as `256x256`. Defaults to the model's own, else `512x512`.");
// Borrows only the schema of the shared count argument, which the edit route uses as a form field;
// here `n` is a member of the JSON body, so it needs its own body argument.
const RouteArg kCountArg =
    body_arg("n", kImageCountArg.schema, "Number of images to generate, from `1` to `10`. Defaults to `1`.");
const RouteArg kResponseFormatArg =
    body_arg("response_format", const_schema("b64_json"), "Only `b64_json`, a base64-encoded image, is supported.",
             {.supported = Support::Partial, .forwarded = true});
const RouteArg kCfgScaleArg =
    body_arg("cfg_scale", kNumberSchema, "Classifier-free guidance scale. Defaults to the model's own, else `7.0`.");
const RouteArg kImageSeedArg = body_arg(
    "seed", kIntegerSchema,
    "Random seed for reproducible output; a negative value picks a random seed. Defaults to the backend's fixed seed.");

constexpr const char* kExampleArgs = R"({
  "model": "SD-Turbo",
  "prompt": "A serene mountain landscape at sunset",
  "size": "512x512",
  "steps": 4,
  "response_format": "b64_json"
})";

// Sets no request_format, unlike the edit route, since the arguments are read from a JSON body;
// that is also why kInvalidJsonError is among the documented errors.
RouteSpec images_generations_spec() {
    return RouteSpec{
        .id = "openai.images_generations",
        .methods = {"POST"},
        .paths = {"images/generations"},
        .args = {kPromptArg, kModelArg, kSizeArg, kCountArg, kResponseFormatArg, kStepsArg, kCfgScaleArg,
                 kImageSeedArg},
        .responses = {{ResponseFormat::Json, image_generation_response_schema()}},
        .errors = with_model_load_error_docs(concat_error_docs(
            {{kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kNotImageModelError, kImageBackendError},
             image_route_error_docs()})),
        .error_format = ErrorFormat::OpenAi};
}

// The body goes to the router without changes from this file. A `size` or `cfg_scale` that the
// client left out is still absent here, so its default has to be settled further along.
void run_images_generations(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    write_image_backend_response(ctx->router->image_generation(request.body, request.call), response);
}

// Serves only to log the request and never refuses one, so the response parameter stays unnamed.
// It must return true, as false would stop the request with no reply written here.
bool validate_images_generations(ServerContext*, RouteRequest& request, httplib::Response&) {
    log_request_line(request);
    return true;
}

}  // namespace

// kServedImageModel is the same constant the edit route points to, so both routes describe the
// model they need alike. model_arg is left unset because the model name comes from the body's
// ordinary kModelArg.
RouteRecord make_images_generations_route() {
    return {.spec = images_generations_spec(),
            .failure = kImageInternalErrorReply,
            .model = {
                .run = run_images_generations, .served = &kServedImageModel, .validate = validate_images_generations}};
}

}  // namespace nimbo
