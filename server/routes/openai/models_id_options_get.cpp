// GET models/{id}/options: a model's recipe options by layer.

#include "server/routes/openai/model_routes.h"
#include "server/services/model_options.h"

namespace nimbo {

namespace {

class ModelsIdOptionsGetRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        RouteSpec s;
        s.id = "openai.models_id_options_get";
        s.methods = {"GET"};
        s.paths = {"models/{id}/options"};
        s.summary = "Read a model's recipe options by layer";
        s.modality = "n/a";
        s.description =
            "Reads a model's recipe options, separated by layer, without loading it. With `POST` and "
            "`DELETE` on the same path it manages per-model options independently of [`POST "
            "/v1/load`](#post-v1load).";
        s.notes = {
            "Per-architecture defaults are chosen by the architecture in the model's GGUF metadata, so a model "
            "that has not been downloaded yet shows every key with the value it has before those defaults "
            "apply."};
        s.args = {kModelIdArg};
        s.responses = {{ResponseFormat::Json, model_options_response_schema()}};
        s.examples = {RouteExample{.format = ResponseFormat::Json, .args = {{"id", "Qwen3-0.6B-GGUF"}}}};
        s.errors = model_options_error_docs();
        s.error_format = ErrorFormat::Plain;
        s.request_format = RequestFormat::Raw;
        return s;
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        respond_with_model_options(*ctx, text_arg(request, kModelIdArg), response);
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_models_id_options_get_route(ServerContext* context) {
    return std::make_unique<ModelsIdOptionsGetRoute>(context);
}

}  // namespace nimbo
