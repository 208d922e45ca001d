#pragma once
// What the OpenAI-style image routes share: the intake that moves uploaded
// image files into the request body for the image backends, the writers of
// backend answers and of route failures, and the documentation pieces of
// their route descriptions. Keeps no state.

#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/api_route.h"
#include "server/core/route_helpers.h"
#include "server/core/route_spec.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

struct RouteRequest;

// The image error records; none carries a code. Inline, so that route
// records defined after this header may copy them during static initialisation.
inline const RouteErrorDoc kImageBackendError{
    500, "",
    "The backend reports an error, for example when `model` cannot serve this route, an error whose `type` is "
    "`unsupported_operation`"};
inline const RouteErrorDoc kImageFormBothError{ErrorKind::InvalidRequest, "",
                                               "The form has files under both `image` and `image[]`"};
// A model of another type is refused before the load, so that the refusal evicts nothing.
inline const RouteErrorDoc kNotImageModelError{ErrorKind::InvalidRequest, "model_not_applicable",
                                               "`model` is not an image model, which is checked before it loads"};
inline const ServedModelType kServedImageModel{
    .type = ModelType::Image, .refusal = kNotImageModelError, .noun = "an image model"};
inline const RouteErrorDoc kImageReplyParseError{
    ErrorKind::InvalidRequest, "",
    "The backend's reply does not parse, or a request field not listed above has the wrong JSON type"};

// Copies the uploads under the argument's name and aliases into the body:
// "image_data" (base64), "image_filename" and "image_content_type" of the
// first, in the form's order (field name, then arrival). With `multiple`,
// files under two of the names are refused (400, false) and every file is
// also listed in "image_files" ({"data", "filename", "content_type"});
// without it only the first file is taken. A form with no such file gets an
// empty "image_files". Content, type and size are not checked.
bool attach_form_image(RouteRequest& request, httplib::Response& response, const RouteArg& image_arg, bool multiple);

// The backend's reply as the body, unchanged; 500 when it is an object with
// an "error" member, else 200.
void write_image_backend_response(const nlohmann::json& reply, httplib::Response& response);

// How an image route answers its failures: a JSON library failure 400
// (kImageReplyParseError) "Invalid JSON: <what>"; any other failure without a
// status of its kind 500 with its message and the OpenAI error type
// "server_error", or "internal_error" for the generations route.
inline constexpr FailureReply kImageServerErrorReply{
    .with_message = true, .openai_type = "server_error", .json_failure = &kImageReplyParseError};
inline constexpr FailureReply kImageInternalErrorReply{
    .with_message = true, .openai_type = "internal_error", .json_failure = &kImageReplyParseError};

// The JSON schema of an image answer ({"created", "data": [{"b64_json"}]}),
// and the same with the optional "generation_info" of each image.
nlohmann::json image_response_schema();
nlohmann::json image_generation_response_schema();

// {kImageFormBothError} with `multiple`, else nothing.
std::vector<RouteErrorDoc> image_form_error_docs(bool multiple);
// kImageReplyParseError, then the shared unexpected-failure record.
std::vector<RouteErrorDoc> image_route_error_docs();
// The errors of a route that takes its source image from a form: the form's
// and argument checks, the backend's, then the two lists above.
std::vector<RouteErrorDoc> form_image_route_error_docs(bool multiple);

}  // namespace nimbo
