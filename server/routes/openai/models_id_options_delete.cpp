// DELETE models/{id}/options: erases a model's saved options entry.

#include "server/models/model_manager.h"
#include "server/routes/openai/model_routes.h"
#include "server/services/model_options.h"

namespace nimbo {

namespace {

// Tells whether there is anything to erase. Null, `{}` and `[]` count as nothing; a scalar counts
// as content whatever its value, even `0` or `false`.
bool has_content(const json& saved) {
    if (saved.is_null()) return false;
    if (saved.is_object() || saved.is_array()) return !saved.empty();
    return true;
}

RouteSpec models_id_options_delete_spec() {
    return RouteSpec{.id = "openai.models_id_options_delete",
                     .methods = {"DELETE"},
                     .paths = {"models/{id}/options"},
                     .args = {kModelIdArg},
                     .responses = {{ResponseFormat::Json, model_options_response_schema()}},
                     .errors = concat_error_docs({model_options_error_docs(), {kAdminRequiredError}}),
                     .request_format = RequestFormat::Raw};
}

// Erases the entry only if it has content, so a repeated DELETE writes nothing and still succeeds.
// It has no refusal of its own and returns true unless something throws.
bool reset_saved_options(ServerContext* ctx, const RouteRequest& request, const std::string& name, ModelInfo& model) {
    ModelManager& models = *ctx->model_manager;
    const json layers = models.saved_options(name, nullptr);
    // The object test must come first, because `value()` throws on anything that is not an object.
    // A missing `saved` reads as null and skips the write.
    if (layers.is_object() && has_content(layers.value("saved", json()))) {
        models.write_saved_model_options_entry(name, json::object(), is_admin(ctx, request));
    }
    // Fetched after the write, so the reply shows the options without the erased entry.
    model = models.get_model_info(name);
    return true;
}

void handle_models_id_options_delete(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    respond_with_model_options(*ctx, text_arg(request, kModelIdArg), response,
                               [ctx, &request](const std::string& name, ModelInfo& model, httplib::Response&) {
                                   return reset_saved_options(ctx, request, name, model);
                               });
}

}  // namespace

RouteRecord make_models_id_options_delete_route() {
    return {.spec = models_id_options_delete_spec(), .handle = handle_models_id_options_delete};
}

}  // namespace nimbo
