// POST images/edits: reference images and a prompt in a multipart form, an
// output size chosen from the first image when the client names none.

#include <httplib.h>

#include "server/routes/openai/images/image_size.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/openai/images/image_routes.h"
#include "server/services/image_responses.h"
#include "server/services/model_loader.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"
#include "server/utils/text/utf8.h"

namespace nimbo {

namespace {

// The alias lets one argument cover both spellings, so find_file(kImageArg) needs no second lookup
// for `image[]`.
const RouteArg kImageArg = form_arg("image", kBinarySchema,
                                    "PNG or JPEG image upload. For multiple references, repeat `image[]` in order. "
                                    "Files are forwarded without re-encoding.",
                                    {.required = true, .aliases = {"image[]"}});
const RouteArg kPromptArg =
    form_arg("prompt", kStringSchema, "A text description of the desired edit.", {.required = true});
const RouteArg kMaskArg =
    form_arg("mask", kBinarySchema, "A PNG mask: white areas are edited and black areas are kept.");
const RouteArg kSizeArg =
    form_arg("size", kStringSchema,
             "Output size as `WIDTHxHEIGHT`, such as `512x512`. Defaults to the first reference image's size, scaled "
             "down to fit the model's `soft_pixel_cap` option (2048x2048 pixels, about 4 MP, unless the model sets "
             "one). An explicit size skips that cap; backend limits still apply.");
const RouteArg kFormStepsArg =
    form_arg("steps", kIntegerSchema, "Number of inference steps. Defaults to the model's own.");
const RouteArg kCfgScaleArg =
    form_arg("cfg_scale", kNumberSchema, "Classifier-free guidance scale. Defaults to the model's own.");
const RouteArg kFormSeedArg = form_arg("seed", kIntegerSchema, "Random seed for reproducible output.");
const RouteArg kBackgroundArg = ignored_form_arg("background", kStringSchema);
const RouteArg kQualityArg = ignored_form_arg("quality", kStringSchema);
const RouteArg kInputFidelityArg = ignored_form_arg("input_fidelity", kStringSchema);
const RouteArg kOutputCompressionArg = ignored_form_arg("output_compression", kIntegerSchema);

constexpr const char* kExampleArgs = R"({
  "model": "Flux-2-Klein-4B",
  "prompt": "Add a red barn and mountains in the background, photorealistic",
  "size": "512x512",
  "n": 1,
  "response_format": "b64_json",
  "image": "@fixtures/image.png"
})";

// The soft_pixel_cap of the model's effective options when it is a usable
// number, truncated toward zero; the default budget otherwise.
int64_t edit_pixel_budget(const Router* router, const std::string& model) {
    // A missing router or an unknown model is no error here; the edit goes on with the default
    // budget.
    if (!router) return kDefaultEditPixelBudget;
    const std::optional<ModelInfo> info = router->find_model_info(model);
    if (!info) return kDefaultEditPixelBudget;
    // The request side is an empty options object, so nothing in the client's form can change the
    // cap.
    const models::RecipeOptions request(info->recipe, json::object());
    const json cap = router->effective_recipe_options(*info, request).get("soft_pixel_cap");
    // Unsigned has to be tested first: nlohmann's is_number_integer is true for unsigned values
    // too, and reading a very large one as int64_t would wrap to a negative number.
    if (cap.is_number_unsigned()) {
        const auto value = cap.get<uint64_t>();
        if (value == 0) return kDefaultEditPixelBudget;
        // A cap beyond the int64_t range is clamped to its maximum, which in effect means no
        // limit.
        return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                  : static_cast<int64_t>(value);
    }
    if (cap.is_number_integer()) {
        // This branch sees signed values; zero and negative ones count as unusable and give the
        // default.
        const auto value = cap.get<int64_t>();
        return value >= 1 ? value : kDefaultEditPixelBudget;
    }
    if (cap.is_number_float()) {
        // Truncation comes before the test, so 1048576.7 becomes 1048576, while 0.9 becomes 0 and
        // falls back to the default.
        const double value = std::trunc(cap.get<double>());
        // Written as a negation so that NaN, for which every comparison is false, also takes the
        // default.
        if (!(value >= 1)) return kDefaultEditPixelBudget;
        // The threshold lies just below 2^63, about 9.223e18. Converting a double outside the
        // int64_t range is undefined behaviour, so large values and infinity must leave before the
        // cast.
        if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(value);
    }
    // Reached when the option is absent or is not a number, such as a string.
    return kDefaultEditPixelBudget;
}

RouteSpec images_edits_spec() {
    return RouteSpec{.id = "openai.images_edits",
                     .methods = {"POST"},
                     .paths = {"images/edits"},
                     .args = {kFormModelArg, kImageArg, kPromptArg, kMaskArg, kSizeArg, kImageCountArg,
                              kImageResponseFormatArg, kFormStepsArg, kCfgScaleArg, kFormSeedArg, kFormUserArg,
                              kBackgroundArg, kQualityArg, kInputFidelityArg, kOutputCompressionArg},
                     .responses = {{ResponseFormat::Json, image_generation_response_schema()}},
                     .errors = with_model_load_error_docs(form_image_route_error_docs(true)),
                     .error_format = ErrorFormat::OpenAi,
                     .request_format = RequestFormat::Form};
}

// Writes a `size` into the body from the uploaded image and the model's budget. A 2048x1024 image
// under a cap of 1048576 pixels is scaled by about 0.7071 and becomes `1448x724`; an image that
// already fits keeps its own size.
void choose_size(ServerContext* ctx, RouteRequest& request) {
    const int64_t budget = edit_pixel_budget(ctx ? ctx->router : nullptr, request.model);
    const httplib::MultipartFormData* image = request.find_file(kImageArg);
    const std::optional<ImageSize> size = image ? probe_image_size(image->content) : std::nullopt;
    // An image whose header cannot be read is not refused: `size` stays out of the body, and the
    // backend applies its own default.
    if (!size) {
        LOG_WARNING("Server") << "Cannot determine source image dimensions; using backend defaults";
        return;
    }
    const ImageSize fitted = fit_to_pixel_budget(*size, budget);
    request.body["size"] = std::to_string(fitted.width) + "x" + std::to_string(fitted.height);
}

void run_images_edits(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    write_image_backend_response(ctx->router->image_edit(request.body, request.call), response);
}

// Completes the body for run_images_edits: the reference images first, then a size if the client
// gave none, then the mask. It returns false only when the images cannot be attached.
bool validate_images_edits(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    if (!attach_form_image(request, response, kImageArg, true)) return false;
    // A size the client named is left as it is, which is why it escapes the pixel cap. Dropping
    // this condition would overwrite it.
    if (!request.has_arg(kSizeArg)) choose_size(ctx, request);
    // The mask is optional, so its absence is not an error and adds no keys to the body.
    if (const httplib::MultipartFormData* mask = request.find_file(kMaskArg)) {
        // Raw image bytes are not valid JSON text, so the mask travels as base64 in a string. The
        // file name only needs its invalid UTF-8 repaired.
        request.body["mask_data"] = utils::base64_encode(mask->content);
        request.body["mask_filename"] = utils::valid_utf8(mask->filename);
        LOG_INFO("Server") << "Mask file: " << log::excerpt(mask->filename) << " (" << mask->content.size()
                           << " bytes)";
    }
    return true;
}

}  // namespace

// The model is named in a form field, so model_arg must point at the form argument.
RouteRecord make_images_edits_route() {
    return {.spec = images_edits_spec(),
            .failure = kImageServerErrorReply,
            .model = {.run = run_images_edits,
                      .served = &kServedImageModel,
                      .validate = validate_images_edits,
                      .model_arg = &kFormModelArg}};
}

}  // namespace nimbo
