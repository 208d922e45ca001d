// POST images/variations: a variation of an uploaded source image.

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/images/image_routes.h"
#include "server/services/image_responses.h"
#include "server/services/model_loader.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

// The alias lets clients that send the upload as an array field, `image[]`, use this route too.
const RouteArg kImageArg =
    form_arg("image", kBinarySchema, "The source image (PNG).", {.required = true, .aliases = {"image[]"}});
const RouteArg kPromptArg = form_arg("prompt", kStringSchema, "Ignored; the variation depends only on the image.",
                                     {.supported = Support::NotAvailable});
const RouteArg kSizeArg =
    form_arg("size", kStringSchema, "Output size as `WIDTHxHEIGHT`. Defaults to the model's own, else `512x512`.");

constexpr const char* kExampleArgs = R"({
  "model": "Flux-2-Klein-4B",
  "size": "512x512",
  "n": 1,
  "response_format": "b64_json",
  "image": "@fixtures/image.png"
})";

// The route needs a loaded model, so the model-load errors are added to those of the image form.
// The model, count, format and user arguments are shared constants; only image, prompt and size
// are declared here.
RouteSpec images_variations_spec() {
    return RouteSpec{
        .id = "openai.images_variations",
        .methods = {"POST"},
        .paths = {"images/variations"},
        .args = {kFormModelArg, kImageArg, kPromptArg, kSizeArg, kImageCountArg, kImageResponseFormatArg, kFormUserArg},
        .responses = {{ResponseFormat::Json, image_generation_response_schema()}},
        .errors = with_model_load_error_docs(form_image_route_error_docs(false)),
        .error_format = ErrorFormat::OpenAi,
        .request_format = RequestFormat::Form};
}

// Hands the router the whole request body, not single arguments, and leaves it to
// `write_image_backend_response` to turn the backend's answer into the reply.
void run_images_variations(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    write_image_backend_response(ctx->router->image_variation(request.body, request.call), response);
}

// Logs before looking at the image, so a request with a bad upload still leaves its line. The
// result of `attach_form_image` is passed on as the verdict.
bool validate_images_variations(ServerContext*, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    return attach_form_image(request, response, kImageArg, false);
}

}  // namespace

// Sets `.model` instead of a `.handle`: the route supplies its validate and run steps and names
// the argument that holds the model. The pointers refer to namespace-level constants, so they stay
// valid after this function returns.
RouteRecord make_images_variations_route() {
    return {.spec = images_variations_spec(),
            .failure = kImageServerErrorReply,
            .model = {.run = run_images_variations,
                      .served = &kServedImageModel,
                      .validate = validate_images_variations,
                      .model_arg = &kFormModelArg}};
}

}  // namespace nimbo
