// POST models/{id}/options: validates a flat object of recipe options and
// merges it into the model's saved entry, or shows what the merge would give.

#include <cstdint>
#include <limits>
#include <set>

#include "server/config/runtime_config.h"
#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"
#include "server/router/router.h"
#include "server/routes/openai/model_routes.h"
#include "server/service_errors.h"
#include "server/services/model_options.h"

namespace nimbo {

namespace {

const RouteArg kOptionsModelNameArg = body_arg(
    "model_name", kStringSchema, "Ignored; the URL names the model. Accepted so `effective` can be posted back as is.");
const RouteErrorDoc kUnknownOptionError{ErrorKind::InvalidRequest, "",
                                        "The body names an option that the model's recipe does not accept"};
const RouteErrorDoc kPinnedOptionError{ErrorKind::InvalidRequest, "",
                                       "The body sets `pinned`, which belongs to `/v1/load` and `/internal/pin`"};
const RouteErrorDoc kForbiddenFlagError{
    ErrorKind::InvalidRequest, "",
    "A `*_args` value holds a flag that would make the backend serve, read or write files beyond its models or change "
    "its address or key, such as `--path`, `--log-file`, `--api-key` or `--port`, or names a file to read "
    "(`--chat-template-file`, `--grammar-file`, `--lora` ...) outside the model's own directory"};
const RouteErrorDoc kUnloadableOptionsError{
    ErrorKind::ModelLoadRefused, "model_load_refused",
    "A load with the options as saved would be refused, such as for a backend this machine does not offer or custom "
    "arguments the backend rejects; the load answers the same message"};
const RouteErrorDoc kOptionNumberError{
    ErrorKind::InvalidRequest, "",
    "`ctx_size` is not a positive whole number or `-1`, or a whole-number option has a fractional value"};

// A numeric default takes any number, a string default a string, anything else a boolean.
bool type_matches_default(const json& value, const json& default_value) {
    // The default's JSON type stands in for a declared type. A whole-number default such as 8 lets
    // 4.5 through at this point; `check_option_number` refuses it afterwards.
    if (default_value.is_number()) return value.is_number();
    if (default_value.is_string()) return value.is_string();
    return value.is_boolean();
}

// The JSON library stores parsed non-negative integers as unsigned and negative ones as signed,
// hence two branches. 4096 passes the first and -1 the second; 0 and -2 fail.
bool is_whole_ctx_size(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        // The upper bound keeps the value within a signed 64-bit integer, so reading it as one
        // later cannot overflow.
        return number >= 1 && number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }
    // Turns away every floating-point value, even a whole one: 4096.0 is refused.
    if (!value.is_number_integer()) return false;
    const auto number = value.get<int64_t>();
    return number == -1 || number >= 1;
}

// Empty when the value is acceptable; called once the type matched the default.
std::string check_option_number(const std::string& key, const json& default_value, const json& value) {
    // `ctx_size` follows its own rule and never reaches the general one below, whatever type its
    // default has.
    if (key == "ctx_size") {
        return is_whole_ctx_size(value) ? ""
                                        : "'ctx_size' must be a positive whole number, or -1 to size it automatically";
    }
    // Applies only where the default is an integer: with a default of 8, 4 passes and 4.5 does
    // not. A fractional default takes both whole and fractional numbers.
    if (default_value.is_number_integer() && !value.is_number_integer()) return "'" + key + "' must be a whole number";
    return "";
}

// The accepted options, or null after a refusal has been written.
json accepted_options(const json& body, const ModelInfo& model, bool allow_remote_code, httplib::Response& response) {
    const std::string& recipe = model.recipe;
    const std::vector<std::string> names = models::recipe_option_names(recipe);
    const std::set<std::string> known(names.begin(), names.end());
    // Built from an empty object, so `get` answers with the recipe's own defaults, against which
    // the posted types are compared.
    const models::RecipeOptions defaults(recipe, json::object());
    json accepted = json::object();
    // The body is a sorted object: the first bad member by key decides.
    for (const auto& [key, value] : body.items()) {
        if (key == "model_name") continue;
        // Runs before the `pinned` test, so the special message for `pinned` appears only for
        // recipes that list it as an option; for others it is an unknown option.
        if (!known.count(key)) {
            write_plain_error(response, kUnknownOptionError,
                              "Unknown option '" + key + "' for recipe '" + recipe + "'");
            return nullptr;
        }
        if (key == "pinned") {
            write_plain_error(response, kPinnedOptionError,
                              "'" + key + "' applies to a running model; use /v1/load or /internal/pin");
            return nullptr;
        }
        // Null and automatic values are stored as null and skip the type checks, which null would
        // fail. `ctx_size` is kept out of the automatic test, so a posted -1 goes through the
        // number check and is stored as -1.
        if (value.is_null() || (key != "ctx_size" && models::is_auto_option_value(key, value))) {
            accepted[key] = nullptr;
            continue;
        }
        const json default_value = defaults.get(key);
        if (!type_matches_default(value, default_value)) {
            write_plain_error(response, kUnlistedFieldTypeError, "Invalid type for option '" + key + "'");
            return nullptr;
        }
        // Comes after the type check because it reports only on numbers: a string for a
        // whole-number option should be answered as a wrong type.
        if (const std::string problem = check_option_number(key, default_value, value); !problem.empty()) {
            write_plain_error(response, kOptionNumberError, problem);
            return nullptr;
        }
        // Refused before anything is saved: no later load would take it.
        if (const std::string problem =
                value.is_string() ? backends::check_forbidden_args(key, value.get<std::string>(), allow_remote_code,
                                                                   backends::model_file_dirs(model))
                                  : "";
            !problem.empty()) {
            write_plain_error(response, kForbiddenFlagError, problem);
            return nullptr;
        }
        // Reached only when every check has passed. One bad member discards the whole result, so a
        // request is never accepted in part.
        accepted[key] = value;
    }
    // An empty object means nothing was posted to change, while null means refused;
    // `apply_posted_options` relies on the difference.
    return accepted;
}

// Only a few body members are declared as arguments. Which others are allowed depends on the
// model's recipe, so `accepted_options` checks them at run time.
RouteSpec models_id_options_post_spec() {
    return RouteSpec{.id = "openai.models_id_options_post",
                     .methods = {"POST"},
                     .paths = {"models/{id}/options"},
                     .args = {kModelIdArg, kCtxSizeArg, kDryRunArg, kOptionsModelNameArg},
                     .responses = {{ResponseFormat::Json, model_options_response_schema()}},
                     .errors = concat_error_docs({{kInvalidJsonError, kInvalidArgumentError, kUnknownOptionError,
                                                   kPinnedOptionError, kUnlistedFieldTypeError, kOptionNumberError,
                                                   kForbiddenFlagError, kUnloadableOptionsError, kAdminRequiredError},
                                                  model_options_error_docs()})};
}

// Validates, works out the merged options, tries them against the router's load checks and only
// then saves. False means that a refusal is already in `response`; a refused load leaves as an
// exception instead.
bool apply_posted_options(ServerContext* ctx, const RouteRequest& request, const std::string& name, ModelInfo& model,
                          httplib::Response& response) {
    // The options view shows secrets hidden; sent back, they keep the values in use.
    json body = keep_shown_secrets(*ctx, name, model, request.body);
    // Read and removed before validation, since `accepted_options` would take it for a recipe
    // option. A value that is not a boolean counts as false.
    const bool dry_run = body.contains("dry_run") && body["dry_run"].is_boolean() && body["dry_run"].get<bool>();
    body.erase("dry_run");
    // Without a configuration, remote code stays disallowed.
    const bool allow_remote_code = ctx->config != nullptr && ctx->config->allow_backend_remote_code();
    const json accepted = accepted_options(body, model, allow_remote_code, response);
    if (accepted.is_null()) return false;
    ModelManager& models = *ctx->model_manager;
    // A body of `{}` or with just `model_name` succeeds without a write or a load check, and the
    // reply shows the model unchanged.
    if (accepted.empty()) return true;
    // Asks for the layers with the accepted values applied on top, before anything is stored. If
    // the answer has no `resolved_with`, the trial below runs with empty options.
    const json layers = models.saved_options(name, accepted);
    const json resolved = layers.is_object() ? layers.value("resolved_with", json::object()) : json::object();
    // The trial uses a copy, so `model` keeps its current options if the load check throws.
    ModelInfo saved = model;
    saved.recipe_options = models::RecipeOptions(model.recipe, resolved);
    // A load of the model as saved would be refused: its ModelLoadRefusedException is the answer.
    (void)ctx->router->checked_load_options(saved, models::RecipeOptions(saved.recipe, json::object()));
    // A dry run leaves only after the load check, so it is refused wherever the real request would
    // be. Handing over the copy makes the reply show the merged options.
    if (dry_run) {
        model = std::move(saved);
        return true;
    }
    // Saves the accepted values, not the resolved ones, so recipe defaults are not written into
    // the model's entry. The model is then read again for the reply.
    models.update_saved_options(name, accepted);
    model = models.get_model_info(name);
    return true;
}

void handle_models_id_options_post(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // Comes before the model lookup, so a caller without the needed rights is refused whether or
    // not the model exists.
    if (!require_admin_for_overrides(ctx, request, response)) return;
    respond_with_model_options(*ctx, text_arg(request, kModelIdArg), response,
                               [ctx, &request](const std::string& name, ModelInfo& model, httplib::Response& answer) {
                                   return apply_posted_options(ctx, request, name, model, answer);
                               });
}

}  // namespace

RouteRecord make_models_id_options_post_route() {
    return {.spec = models_id_options_post_spec(), .handle = handle_models_id_options_post};
}

}  // namespace nimbo
