// POST models/register: registers or replaces a user model definition
// without downloading anything.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/routes/nimbari/models/model_management_routes.h"
#include "server/services/model_json_view.h"
#include "server/services/model_registration.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

const RouteArg kUserModelNameArg =
    body_arg("model_name", kStringSchema, "Non-empty namespaced model name under `user.*`.", {.required = true});
const RouteArg kRequiredRecipeArg =
    body_arg("recipe", kStringSchema, "Recipe that loads the model, such as `llamacpp`.", {.required = true});
// This argument and the ones after it are not read one by one in the handler; they reach the
// registration inside the request body, which is passed on whole.
const RouteArg kCheckpointArg =
    body_arg("checkpoint", kStringSchema,
             "Main checkpoint. Model types with no local weights have none. A Hugging Face or ModelScope URL, or an "
             "`hf://` or `ms://` checkpoint, is normalized to `owner/repo` and selects its registry.");
const RouteArg kCheckpointsArg =
    body_arg("checkpoints", kStringMapSchema, "Named checkpoints for multi-checkpoint models.");
const RouteArg kSourceArg =
    body_arg("source", kStringSchema, "Registry or local source. Remote values are `huggingface` or `modelscope`.");
const RouteArg kLabelsArg = body_arg("labels", kStringArraySchema, "Model labels.");
const RouteArg kComponentsArg =
    body_arg("components", kStringArraySchema, "Collections only: the component model names, each already registered.");

const RouteErrorDoc kRegisterFailedError{
    ErrorKind::Internal, "",
    "The definition is invalid in another way and nothing is registered, for example a GGUF `checkpoint` without a "
    "variant, a recipe this system cannot run, or labels that name two deployment modes"};

const RouteErrorDoc kLeftOutModelError{
    ErrorKind::UnknownModel, "unknown_model",
    "The name is a `user.*` model this system leaves out of the list, such as one whose recipe cannot run here; the "
    "message says why"};

// Starts from the shared model schema and replaces its description, so the `model` field follows
// any change made to that schema.
json response_schema() {
    json model = model_object_schema();
    model["description"] = "The registered model, in the shape [`GET /v1/models/{id}`](#get-v1modelsid) returns.";
    json schema = object_schema(
        {{"status", described(const_schema("success"), "Always `success`.")},
         {"model_name", described(kStringSchema, "The ID [`GET /v1/models`](#get-v1models) lists for the model.")},
         {"canonical_model_name", described(kStringSchema, "The `user.*` name the request registered.")}},
        {"status", "model_name", "canonical_model_name"});
    // Added under `properties` but left out of the required names, because the handler omits
    // `model` when it cannot build it.
    schema["properties"]["model"] = std::move(model);
    return schema;
}

RouteSpec register_spec() {
    return RouteSpec{
        .id = "nimbari.models_register",
        .methods = {"POST"},
        .paths = {"models/register"},
        .args = {kUserModelNameArg, kRequiredRecipeArg, kCheckpointArg, kCheckpointsArg, kSourceArg, kLabelsArg,
                 kComponentsArg},
        .responses = {{ResponseFormat::Json, response_schema()}},
        .errors = {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kInvalidDefinitionError,
                   kUnlistedFieldTypeError, kLeftOutModelError, kRegisterFailedError, kAdminRequiredError}};
}

// Checks admin rights, registers the definition, then looks the model up again to describe it in
// the answer. The order matters: the lookup can find the new entry only after registration has
// succeeded.
void handle_register(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // On false the refusal is already in the response, so the handler just returns.
    if (!require_admin_for_overrides(ctx, request, response)) return;
    // Needs `model_name` to be present and a string, as the spec declares. The line stands ahead
    // of the try block, so the handlers below do not cover it.
    const std::string name = request.get(kUserModelNameArg).get<std::string>();
    try {
        const std::optional<std::string> listed = ModelRegistrationService::register_from_request(
            *ctx, request.body, {.name = name, .require_definition = true, .is_admin = is_admin(ctx, request)},
            response);
        // An empty optional means the registration wrote its own error into the response; writing
        // again would overwrite it.
        if (!listed) return;
        // The two names can differ: `listed` is the ID the model list shows, `name` is the
        // `user.*` name from the request.
        json answer = {{"status", "success"}, {"model_name", *listed}, {"canonical_model_name", name}};
        // The lookup goes by the listed ID, since that is the key of this map. Holding the map in
        // a local keeps the iterator valid while the view is built.
        const std::map<std::string, ModelInfo> models = ctx->model_manager->get_models();
        // The model is registered by now, so a missing entry or a null view merely drops the
        // `model` field and the answer stays a success.
        if (const auto it = models.find(*listed); it != models.end() && ctx->model_json_view)
            answer["model"] = ctx->model_json_view->model_to_json(*listed, it->second, 0, false);
        write_json_answer(response, 200, answer);
    } catch (const json::exception& e) {
        // json::exception derives from std::exception, so this handler must come first; it turns a
        // field of the wrong JSON type into a request error instead of an internal one.
        write_plain_error(response, kUnlistedFieldTypeError, e.what());
    } catch (const std::exception& e) {
        write_failure(request, e, response, kRegisterFailedError, e.what());
    }
}

}  // namespace

RouteRecord make_register_route() { return {.spec = register_spec(), .handle = handle_register}; }

}  // namespace nimbo
