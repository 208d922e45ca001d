// GET models/{id}: one model object.

#include <httplib.h>

#include "server/front/request_context.h"
#include "server/models/model_manager.h"
#include "server/routes/openai/model_routes.h"
#include "server/services/model_json_view.h"
#include "server/services/model_loader.h"
#include "server/services/model_options.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

// The lookup gets the id exactly as it was sent; the trimmed form is used only in the not-found
// reply.
void handle_models_id(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    const std::string given = text_arg(request, kModelIdArg);
    const std::string id = utils::trim(given);
    const auto match = ctx->model_manager->find_model(given);
    // The return is needed because `match` is dereferenced right below.
    if (!match) {
        write_model_load_error(*ctx, response, id, "Model not found");
        return;
    }
    // The object carries the match's display name, not the text of the request, so the id in the
    // answer can be spelled differently from the one in the URL. Local paths are included only
    // when `include_paths` is true; an absent argument counts as false.
    const json body =
        ctx->model_json_view->model_to_json(match->display_name, *match->info, 0, bool_arg(request, kIncludePathsArg));
    write_json_answer(response, 200, body);
}

RouteSpec models_id_spec() {
    return RouteSpec{.id = "openai.models_id",
                     .methods = {"GET"},
                     .paths = {"models/{id}"},
                     .args = {kModelIdArg, kIncludePathsArg},
                     .responses = {{ResponseFormat::Json, model_object_schema()}},
                     .errors = {kModelNotSupportedError, kModelNotFoundError},
                     .request_format = RequestFormat::Raw};
}
}  // namespace

RouteRecord make_models_id_route() { return {.spec = models_id_spec(), .handle = handle_models_id}; }

}  // namespace nimbo
