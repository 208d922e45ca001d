// POST 3d/generations: a textured mesh as a glTF-binary file from one image,
// on the loaded 3D-generation model. The image is checked (base64 alphabet and
// the leading bytes of its type) without decoding it whole; the reply is
// buffered, so a failure never leaves half a mesh.

#include <string_view>

#include <httplib.h>

#include "server/core/api_route.h"
#include "server/core/route_schemas.h"
#include "server/router/router.h"
#include "server/routes/nimbari/inference/inference_routes.h"
#include "server/services/model_loader.h"
#include "server/utils/images/image_type.h"
#include "server/utils/json/json_file.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kImageArg =
    body_arg("image", kStringSchema, "Base64-encoded PNG, JPEG, BMP or GIF image, optionally as a `data:` URL.",
             {.required = true});
// The values are listed both as numbers and as strings because a schema enum compares type as well
// as value: 1024 and "1024" both pass, while 1000 or "1k" does not.
const RouteArg kResolutionArg = body_arg("resolution", enum_schema({512, 1024, 1536, "512", "1024", "1536"}),
                                         "Cascade resolution: `512`, `1024` or `1536`. Defaults to `512`.");
const RouteArg kBgRemovalArg = body_arg("bg_removal", enum_schema({"threshold", "birefnet"}),
                                        "Background removal mode: `threshold` or `birefnet`. Use `birefnet` for photos "
                                        "with real backgrounds. Defaults to the backend's own.");
const RouteArg kUvArg = body_arg("uv", enum_schema({"xatlas", "box"}),
                                 "UV atlas method. `xatlas` unwraps every face into its own atlas space for the best "
                                 "texture quality, but slows down on large meshes. `box` is a faster six-plane "
                                 "projection that can leave small artifacts in concave regions. Defaults to `xatlas`.");
const RouteArg kResponseFormatArg =
    body_arg("response_format", const_schema("glb"),
             "Output encoding. Only `glb`, the format the backend produces, is accepted. Defaults to `glb`.");

// Covers two refusals that image_fault words differently: a `data:` URL without a comma, and a
// payload that is empty or holds a character outside the alphabet.
const RouteErrorDoc kNotBase64Error{ErrorKind::InvalidRequest, "",
                                    "`image` is not base64 data, or is a `data:` URL without a base64 payload"};
const RouteErrorDoc kUnsupportedImageError{ErrorKind::InvalidRequest, "", "`image` is not a PNG, JPEG, BMP or GIF"};
// Refused before the load, so that the refusal evicts nothing.
const RouteErrorDoc kNotMeshModelError{ErrorKind::InvalidRequest, "model_not_applicable",
                                       "`model` is not a 3D-generation model, which is checked before it loads"};
// Keep this below kNotMeshModelError: objects at namespace scope are initialised in the order a
// file defines them, and this one is built from that record.
const ServedModelType kServedType{
    .type = ModelType::Mesh, .refusal = kNotMeshModelError, .noun = "a 3D-generation model"};

// Padding and line breaks count as members, so base64 wrapped over several lines passes. The
// URL-safe characters '-' and '_' are refused, and so is a space.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n";

// Why the image cannot be sent, with its record; empty when it may.
std::pair<const RouteErrorDoc*, std::string> image_fault(std::string_view image) {
    // The prefix is matched in lower case. The media type that follows it is not read, since the
    // leading bytes decide the type further down.
    if (image.size() >= 5 && image.starts_with("data:")) {
        const std::size_t comma = image.find(',');
        if (comma == std::string_view::npos)
            return {&kNotBase64Error, "'image' data URL is missing its base64 payload"};
        // In "data:image/png;base64,iVBOR" the comma is at index 21, so 22 characters are dropped
        // and "iVBOR" remains.
        image.remove_prefix(comma + 1);
    }
    // Both forms of input arrive here. A URL that ends at its comma has become empty by now and
    // gets this answer, not the one for a missing payload.
    if (image.empty() || image.find_first_not_of(kBase64Alphabet) != std::string_view::npos)
        return {&kNotBase64Error, "'image' must be base64 data or a base64 data: URL"};
    // Sixteen base64 characters are four groups of four and decode to 12 bytes, so a large image
    // costs no more to check than a small one. Line breaks are skipped so that they don't use up
    // the sixteen.
    std::string head;
    for (const char c : image) {
        if (c == '\r' || c == '\n') continue;
        head.push_back(c);
        if (head.size() == 16) break;
    }
    if (utils::sniff_image_type(utils::base64_decode(head)).mime_type.empty())
        return {&kUnsupportedImageError, "'image' is not a supported format (expected PNG, JPEG, BMP, or GIF)"};
    // The null record is the sign of success that validate_generations_3d tests; the message is
    // then empty.
    return {nullptr, {}};
}

RouteSpec generations_3d_spec() {
    return RouteSpec{
        .id = "nimbari.3d_generations",
        .methods = {"POST"},
        .paths = {"3d/generations"},
        .experimental = true,
        .args = {kModelArg, kImageArg, kResolutionArg, kBgRemovalArg, kUvArg, kSeedArg, kResponseFormatArg},
        .responses = {{ResponseFormat::Binary, nullptr}},
        .errors = with_model_load_error_docs({kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError,
                                              kNotMeshModelError, kNotBase64Error, kUnsupportedImageError,
                                              kNoOutputError, kBackendError, kUnexpectedError}),
        .error_format = ErrorFormat::OpenAi};
}

void run_generations_3d(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    log_request_line(request);
    Router* router = ctx->router;
    // The request is captured by reference, not copied, so the callback must not outlive this
    // call.
    write_buffered_backend_reply(response, "model/gltf-binary", [router, &request](httplib::DataSink& sink) {
        router->model_3d_generation_stream(request.body, sink, request.call);
    });
}

// True lets the request go on; false means that the refusal has already been written to the
// response, so nothing more should be written.
bool validate_generations_3d(ServerContext*, RouteRequest& request, httplib::Response& response) {
    const json& image = request.get(kImageArg);
    if (!image.is_string()) return true;  // missing: the framework's to answer
    // Taking a reference to the string avoids copying a body that may be many megabytes. The view
    // made from it is used within image_fault alone, and the returned message owns its text.
    const auto [doc, message] = image_fault(image.get_ref<const std::string&>());
    if (!doc) return true;
    write_openai_error(response, *doc, message, "invalid_request_error");
    return false;
}

}  // namespace

RouteRecord make_generations_3d_route() {
    // The served type is passed by address, which stays valid because kServedType lives as long as
    // the program.
    return {.spec = generations_3d_spec(),
            .failure = kInternalErrorReply,
            .model = {.run = run_generations_3d, .served = &kServedType, .validate = validate_generations_3d}};
}

}  // namespace nimbo
