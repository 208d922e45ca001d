// GET models/{id}/options: a model's recipe options by layer.

#include "server/routes/openai/model_routes.h"
#include "server/services/model_options.h"

namespace nimbo {

namespace {

void handle_models_id_options_get(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    respond_with_model_options(*ctx, text_arg(request, kModelIdArg), response);
}

RouteSpec models_id_options_get_spec() {
    return RouteSpec{
        .id = "openai.models_id_options_get",
        .methods = {"GET"},
        .paths = {"models/{id}/options"},
        .summary = "Read a model's recipe options by layer",
        .modality = "n/a",
        .description =
            "Reads a model's recipe options, separated by layer, without loading it. With `POST` and `DELETE` on "
            "the same path it manages per-model options independently of [`POST /v1/load`](#post-v1load).",
        .notes =
            {"Per-architecture defaults are chosen by the architecture in the model's GGUF metadata, so a model "
             "that has not been downloaded yet shows every key with the value it has before those defaults apply."},
        .args = {kModelIdArg},
        .responses = {{ResponseFormat::Json, model_options_response_schema()}},
        .examples = {RouteExample{.args = {{"id", "Qwen3-0.6B-GGUF"}}}},
        .errors = model_options_error_docs(),
        .request_format = RequestFormat::Raw};
}
}  // namespace

RouteRecord make_models_id_options_get_route() {
    return {.spec = models_id_options_get_spec(), .handle = handle_models_id_options_get};
}

}  // namespace nimbo
