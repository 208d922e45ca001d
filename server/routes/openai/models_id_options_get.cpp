// GET models/{id}/options: a model's recipe options by layer.

#include "server/routes/openai/model_routes.h"
#include "server/services/model_options.h"

namespace nimbo {

namespace {

// Passes no callback, unlike the POST and DELETE handlers of the same path, so this route adds no
// change of its own before the options are answered.
void handle_models_id_options_get(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    respond_with_model_options(*ctx, text_arg(request, kModelIdArg), response);
}

// The shared options errors are enough here; the two writing routes extend the same list, among
// others with the admin error.
RouteSpec models_id_options_get_spec() {
    return RouteSpec{.id = "openai.models_id_options_get",
                     .methods = {"GET"},
                     .paths = {"models/{id}/options"},
                     .args = {kModelIdArg},
                     .responses = {{ResponseFormat::Json, model_options_response_schema()}},
                     .errors = model_options_error_docs(),
                     .request_format = RequestFormat::Raw};
}
}  // namespace

RouteRecord make_models_id_options_get_route() {
    return {.spec = models_id_options_get_spec(), .handle = handle_models_id_options_get};
}

}  // namespace nimbo
