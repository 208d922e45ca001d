/*
 * Builds the JSON answer that shows a model's options layer by layer, and turns failures into
 * error responses. The id is trimmed and matched to a model, and an optional step may change the
 * record or answer by itself. The record as the step left it is then resolved through the router
 * twice, with and without the saved layer. Nothing is kept between calls: the context's model
 * manager and router are asked afresh, and whether the model was found decides which error an
 * exception becomes.
 */
#include "server/services/model_options.h"

#include <algorithm>
#include <limits>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/backends/llamacpp/auto_tune.h"
#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/front/request_context.h"
#include "server/models/catalog_model_manager.h"
#include "server/models/model_manager.h"
#include "server/recipes/argument_redaction.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/services/model_loader.h"
#include "server/utils/json/json_count.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

const RouteErrorDoc kOptionsInternalError{
    ErrorKind::Internal, "internal_error",
    "Reading or saving the model's options fails, for example on an unwritable options file"};

// Held as int64_t because std::min below needs both arguments to have one type.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

json layered_view(const ServerContext& context, const std::string& id, const std::string& name,
                  const ModelInfo& record) {
    // Comes before any resolving, so a saved entry the manager objects to ends the answer here
    // instead of appearing in it.
    if (const std::string problem = context.model_manager->saved_options_problem(record); !problem.empty())
        throw ConfigurationException(problem);
    const models::RecipeOptions request(record.recipe, json::object());
    const models::RecipeOptions effective = context.router->effective_recipe_options(record, request);
    json layers = context.model_manager->saved_options(name, nullptr);
    if (!layers.is_object()) layers = json::object();
    // The defaults go through the same resolver as the effective options, on a copy of the record
    // whose recipe options are the `defaults` layer alone. If that layer holds a `ctx_size` of
    // 4096 and the saved one 8192, `defaults` is resolved from 4096.
    ModelInfo without_saved = record;
    without_saved.recipe_options = models::RecipeOptions(record.recipe, layers.value("defaults", json::object()));
    const models::RecipeOptions defaults = context.router->effective_recipe_options(without_saved, request);

    json effective_json = strip_pinned_option(effective);
    effective_json["model_name"] = id;
    json defaults_json = strip_pinned_option(defaults);
    defaults_json["model_name"] = id;
    return {{"model_name", id},
            {"recipe", record.recipe},
            {"saved", redact_recipe_options(layers.value("saved", json::object()))},
            {"effective", redact_recipe_options(effective_json)},
            {"defaults", redact_recipe_options(defaults_json)},
            {"resolved_ctx_size", resolved_ctx_size(effective, record)}};
}

}  // namespace

json keep_shown_secrets(const ServerContext& context, const std::string& name, const ModelInfo& model,
                        const json& body) {
    const json layers = context.model_manager->saved_options(name, nullptr);
    const json saved = layers.is_object() ? layers.value("saved", json::object()) : json::object();
    const models::RecipeOptions none(model.recipe, json::object());
    // The inner call runs first, so a hidden value is looked up in the saved entry before the
    // effective options, which fill in only what is still hidden.
    return keep_redacted_recipe_options(keep_redacted_recipe_options(body, saved),
                                        context.router->effective_recipe_options(model, none).values);
}

void write_model_load_error(const ServerContext& context, httplib::Response& response, const std::string& id,
                            const std::string& message) {
    if (context.model_loader) {
        context.model_loader->write_load_error(response, id, message);
    } else {
        write_plain_error(response, kModelNotFoundError, "Model '" + log::excerpt(id) + "' was not found.");
    }
}

// The order of the three steps matters: a size from the options or the model's window, then the
// encoder's limit, then a fallback for a size that is still not positive. A recipe without a
// definition is treated like one that uses a context size.
int64_t resolved_ctx_size(const models::RecipeOptions& effective, const ModelInfo& model) {
    const backends::RecipeDef* recipe = backends::find_recipe_def(model.recipe);
    int64_t size = -1;
    if (!recipe || recipe->uses_ctx_size) {
        size = resolve_auto_ctx_size(effective, model);
        // On -2 the option itself is read: a `ctx_size` of 8192 gives 8192, and a value json_int64
        // cannot read gives -1.
        if (size == -2) {
            const json value = effective.get("ctx_size");
            size = utils::json_int64(value).value_or(-1);
        }
    } else {
        size = model.max_context_window >= 1 ? model.max_context_window : -1;
    }
    const int64_t capped = std::min(size, kMaxInt32);
    // For an encoder whose window fits in 32 bits, the window is both the limit and the fallback:
    // with a window of 512, 4096 and -1 both become 512, while 256 stays.
    if (is_systemone_encoder(model) && model.max_context_window <= kMaxInt32 &&
        (capped <= 0 || capped > model.max_context_window)) {
        size = model.max_context_window;
    }
    if (has_rulehead_checkpoint(model) && std::min(size, kMaxInt32) <= 0) size = 2048;
    return size;
}

void respond_with_model_options(const ServerContext& context, const std::string& raw_id, httplib::Response& response,
                                const ModelOptionsStep& step) {
    std::string id = utils::trim(raw_id);
    // Separates two groups of failures: an exception thrown before this is set, missing services
    // included, is answered as a model that was not found.
    bool found = false;
    try {
        if (!context.model_manager || !context.router) throw std::runtime_error("The model services are not available");
        auto match = context.model_manager->find_model(id);
        // A model whose listed name ends in a blank is found, and replayed, under that name.
        if (!match && id != raw_id && (match = context.model_manager->find_model(raw_id))) id = raw_id;
        if (!match) {
            write_model_load_error(context, response, id, "Model not found");
            return;
        }
        found = true;
        const std::string name = context.model_manager->resolve_model_name(match->resolved_name);
        ModelInfo record = context.model_manager->get_model_info(name);
        // The step gets `record` by reference, and the view below is built from what it leaves
        // there.
        if (step && !step(name, record, response)) return;
        response.status = 200;
        response.set_content(
            layered_view(context, id, name, record).dump(-1, ' ', false, json::error_handler_t::replace),
            "application/json");
    } catch (const std::exception& e) {
        const auto* typed = dynamic_cast<const NimboException*>(&e);
        // A kind that maps to the internal error's own status is not answered here: it falls
        // through, so that it is logged and gets the 500 body.
        if (found && typed && http_status(typed->kind()) != kOptionsInternalError.status) {
            // A refusal with a kind (admin rights, a load the options would refuse) is answered by the kind,
            // and the request's record says why at its status's level.
            write_kind_error(response, ErrorFormat::Plain, *typed, typed->message());
            return;
        }
        LOG_ERROR("Server") << "Failed to handle options for '" << log::excerpt(id)
                            << "': " << log::excerpt(e.what(), log::kMaxQuotedMessage);
        if (found) {
            write_openai_error(response, kOptionsInternalError,
                               "Failed to read or update options for '" + id + "': " + e.what(), "internal_error");
        } else {
            write_model_load_error(context, response, id, "Model not found");
        }
    }
}

std::vector<RouteErrorDoc> model_options_error_docs() {
    return {kModelNotSupportedError, kModelNotFoundError, kOptionsInternalError};
}

json model_options_response_schema() {
    // Parsed on each call, and json::parse throws if the text stops being valid JSON. The
    // `required` list matches the keys layered_view writes, so a key added or renamed there needs
    // the same change here.
    return json::parse(R"({
  "type": "object",
  "required": ["model_name", "recipe", "saved", "effective", "defaults", "resolved_ctx_size"],
  "properties": {
    "model_name": {"type": "string", "description": "The id from the URL. It appears again inside `effective` and `defaults` so that each one is a complete `/v1/load` body."},
    "recipe": {"type": "string", "description": "The recipe the option names belong to."},
    "saved": {"type": "object", "description": "The model's own entry in `recipe_options.json`: only what was explicitly saved, or `{}` when nothing is. It can also hold keys this endpoint does not accept, such as `pinned` written by `/v1/load`, so replay `effective` rather than `saved`."},
    "effective": {"type": "object", "description": "The body a [`POST /v1/load`](#post-v1load) for this model uses now: every option the recipe accepts, resolved through the full priority chain. Posting it back whole saves every resolved value as an override, so send only the options that changed."},
    "defaults": {"type": "object", "description": "What `effective` becomes if `saved` is erased, in the same shape. A `ctx_size` of `-1` means the server picks the context size automatically."},
    "resolved_ctx_size": {"type": "integer", "description": "The context size a load right now would use: the effective `ctx_size`, or the automatically computed size when that is `-1`."}
  }
})");
}

}  // namespace nimbo
