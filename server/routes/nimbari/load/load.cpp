// POST load: makes a registered model ready before its first request. It
// refuses on-demand models, may save the request's options as the model's
// saved options, downloads missing files, and loads an omni collection
// component by component, accepts a routing collection as it is, or hands
// any other model to the router.

#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_schemas.h"
#include "server/models/model_manager.h"
#include "server/recipes/model_info.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/routes/nimbari/load/load_routes.h"
#include "server/service_errors.h"
#include "server/services/model_loader.h"
#include "server/services/model_options.h"
#include "server/utils/log/log.h"

namespace nimbo {

namespace {

constexpr const char* kTag = "Server";

// Builds a body argument whose schema takes the given type or null, for example `integer` or
// `null` for `steps`. Null has to pass validation because it carries a meaning of its own: load()
// leaves the saved value of such an option out of this load.
RouteArg nullable_option(std::string name, const char* type, std::string description) {
    return body_arg(std::move(name), types_schema({type, "null"}), std::move(description));
}

const RouteArg kLoadModelArg =
    body_arg("model_name", kStringSchema,
             std::string("[Nimbari Server model name](") + kPublicModelListUrl + ") to load.", {.required = true});
// Three states reach load(): true, false, and no wish at all. Omitting the argument and sending
// null both end in the third.
const RouteArg kPinnedArg = nullable_option(
    "pinned", "boolean",
    "If `true`, pins the model so least-recently-used eviction skips it; `false` unpins it. When omitted, a loaded "
    "model keeps its pin state and a new load uses the model's saved `pinned` option, else `false`.");
// Only a true value makes load() write to the saved options. Without it the request's options
// still apply to this load and leave the stored entry alone.
const RouteArg kSaveOptionsArg =
    body_arg("save_options", kBooleanSchema,
             "If `true`, saves the options sent in this request as the model's `recipe_options.json` entry, replacing "
             "the stored one, so an option the request omits is no longer saved; one sent as `null` keeps its stored "
             "value. To save options without loading, or to change one option without resending the rest, use [`POST "
             "/v1/models/{id}/options`](#post-v1modelsidoptions). Defaults to `false`.");
const RouteArg kLlamacppBackendArg =
    nullable_option("llamacpp_backend", "string",
                    "`llamacpp`: the llama.cpp backend: `auto`, `vulkan`, `tessar`, `cuda`, `metal`, `cpu`, `kerrow`, "
                    "`lumbrabox`, or `system` for a `llama-server` already installed where supported.");
const RouteArg kLlamacppArgsArg =
    nullable_option("llamacpp_args", "string",
                    "`llamacpp`: extra arguments for `llama-server`. Flags Nimbari sets itself are rejected, with "
                    "their aliases: `-m`, `--port`, `--ctx-size`, `--jinja`, `--device`, `--mmproj`, `--model-draft`, "
                    "`--embeddings`, `--reranking` and `--metrics`.");
const RouteArg kWhispercppBackendArg =
    nullable_option("whispercpp_backend", "string",
                    "`whispercpp`: the whisper.cpp backend, such as `cpu`, `npu`, `vulkan`, `tessar` or `metal`. "
                    "[`/v1/system-info`](#get-v1system-info) lists the ones this system supports.");
const RouteArg kWhispercppArgsArg = nullable_option("whispercpp_args", "string",
                                                    "`whispercpp`: extra arguments for `whisper-server`, such as "
                                                    "`--convert`. `-m`, `--model` and `--port` are rejected.");
const RouteArg kImageStepsArg =
    nullable_option("steps", "integer", "`sd-cpp`: inference steps per image. Defaults to the model's own, else `20`.");
const RouteArg kCfgScaleArg = nullable_option(
    "cfg_scale", "number", "`sd-cpp`: classifier-free guidance scale. Defaults to the model's own, else `7.0`.");
const RouteArg kWidthArg =
    nullable_option("width", "integer", "`sd-cpp`: image width in pixels. Defaults to the model's own, else `512`.");
const RouteArg kHeightArg =
    nullable_option("height", "integer", "`sd-cpp`: image height in pixels. Defaults to the model's own, else `512`.");
const RouteArg kMergeArgsArg = nullable_option(
    "merge_args", "boolean",
    "If `true`, server-wide `*_args` still apply when the request sends `*_args`. If `false`, the request's `*_args` "
    "are the only arguments passed: server-wide, saved and architecture `*_args` are dropped, as are the arguments "
    "Nimbari adds to `llama-server` by default, such as `--parallel 1`. Defaults to `true`.");
// Unlike the options above, this one has no null form and is not part of what load() saves by
// name: it is read separately and handed to the loader or router for this one call.
const RouteArg kLoadBackendSourceArg =
    body_arg("backend_source", enum_schema({"github", "modelscope"}),
             "Where to download the model's backend from if this load installs it, `github` or `modelscope`, for this "
             "load only. Defaults to the server's `backend_source`.");

// Serves twice: load_spec() lists it in the route's documented errors, and load() passes it to
// write_openai_error() when it refuses the model.
const RouteErrorDoc kOnDemandLoadError{ErrorKind::InvalidRequest, "",
                                       "On-demand models cannot be loaded through /v1/load"};

// Describes two answers that must not overlap, because a one-of schema accepts a value that
// matches exactly one branch. `checkpoint` keeps them apart: the Model branch requires it and the
// Collection branch forbids it through `not`. The answers written in load() follow this, so adding
// a checkpoint to a collection's answer would break the schema.
json load_response_schema() {
    return one_of_schema(
        {described(
             titled(object_schema(
                        {{"status", described(const_schema("success"), "Always `success`.")},
                         {"model_name", described(kStringSchema, "The loaded model.")},
                         {"checkpoint", described(kStringSchema, "The model's main checkpoint.")},
                         {"recipe", described(kStringSchema, "The recipe that loaded the model, such as `llamacpp`.")}},
                        {"status", "model_name", "checkpoint", "recipe"}),
                    "Model"),
             "A model with a backend of its own."),
         described(
             json{{"type", "object"},
                  {"title", "Collection"},
                  {"required", json::array({"status", "model_name", "recipe"})},
                  {"not", json{{"required", json::array({"checkpoint"})}}},
                  {"properties",
                   {{"status", described(const_schema("success"), "Always `success`.")},
                    {"model_name", described(kStringSchema, "The loaded collection.")},
                    {"recipe", described(enum_schema({"collection.omni", "collection.router"}),
                                         "The collection's recipe: `collection.omni` or `collection.router`.")}}}},
             "A collection, which has no checkpoint of its own.")});
}

// A thread id has no numeric accessor, so its text is obtained through the stream operator.
std::string thread_id_text() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

// The option names the body sends as null; they fall back past the saved entry.
std::set<std::string> nulled_option_names(const std::string& recipe, const json& body) {
    // Looks up just the names the recipe knows, so a null under some other key is ignored. With a
    // recipe that has `steps` and `width`, a body of {"steps": null, "width": 512, "foo": null}
    // gives {"steps"}.
    std::set<std::string> nulled;
    // find() below is meant for an object; a body of another kind yields an empty set, which
    // callers treat as no nulls sent.
    if (!body.is_object()) return nulled;
    for (const std::string& name : models::recipe_option_names(recipe))
        if (const auto it = body.find(name); it != body.end() && it->is_null()) nulled.insert(name);
    return nulled;
}

// The arguments reach load() by two paths. The model name, `pinned`, `save_options` and
// `backend_source` are read one by one, while the recipe options travel inside the body into
// RecipeOptions. A new recipe option therefore needs an entry here but no extra read in load().
RouteSpec load_spec() {
    return RouteSpec{
        .id = "nimbari.load",
        .methods = {"POST"},
        .paths = {"load"},
        .args = {kLoadModelArg, kPinnedArg, kSaveOptionsArg, kCtxSizeArg, kLlamacppBackendArg, kLlamacppArgsArg,
                 kWhispercppBackendArg, kWhispercppArgsArg, kImageStepsArg, kCfgScaleArg, kWidthArg, kHeightArg,
                 kMergeArgsArg, kLoadBackendSourceArg},
        .responses = {{ResponseFormat::Json, load_response_schema()}},
        .errors = with_model_load_error_docs(
            {kInvalidJsonError, kMissingArgumentError, kInvalidArgumentError, kOnDemandLoadError, kAdminRequiredError}),
        .error_format = ErrorFormat::OpenAi};
}

// The request's options replace the saved entry; an option sent as null
// keeps its stored value (and is not saved when none is stored).
void save_options(ServerContext* ctx, const RouteRequest& request, const std::string& name,
                  const models::RecipeOptions& options, const std::set<std::string>& nulled) {
    ModelManager& models = *ctx->model_manager;
    // Works on a copy, so the options used for the load itself stay as the request gave them.
    json entry = options.given_values;
    // The stored entry is read just when a null was sent, since otherwise the request's values
    // alone make up the new entry.
    if (!nulled.empty()) {
        const json layers = models.saved_options(name, nullptr);
        const json saved = layers.is_object() ? layers.value("saved", json()) : json();
        // With {"steps": 30, "width": 512} stored and a request of {"steps": null, "width": 768},
        // `steps` is copied back from the stored entry and the result is {"steps": 30, "width":
        // 768}. Had `steps` not been stored, it would be erased, so that no null is written.
        for (const std::string& option : nulled) {
            if (saved.is_object() && saved.contains(option))
                entry[option] = saved[option];
            else
                entry.erase(option);
        }
    }
    // Writes the whole entry, not a merge, so a stored option that is neither sent nor nulled
    // disappears. The caller's admin status goes along with the write.
    models.write_saved_model_options_entry(name, entry, is_admin(ctx, request));
}

// The model's defaults with every saved option but the nulled ones on top.
json defaults_past_nulled(ServerContext* ctx, const std::string& name, const std::set<std::string>& nulled) {
    // Reads the layers separately because the nulled options must fall back to the model's
    // defaults and not to the saved entry. With defaults {"steps": 20}, saved {"steps": 30,
    // "width": 768} and `steps` nulled, the result is {"steps": 20, "width": 768}.
    const json layers = ctx->model_manager->saved_options(name, nullptr);
    // A missing or malformed defaults layer becomes an empty object, so the loop below can add
    // keys to it.
    json options =
        layers.is_object() && layers.value("defaults", json()).is_object() ? layers["defaults"] : json::object();
    // Saved values go on second and overwrite defaults of the same name; skipping the nulled names
    // is what lets their defaults show through.
    if (layers.is_object() && layers.value("saved", json()).is_object())
        for (const auto& [option, value] : layers["saved"].items())
            if (!nulled.contains(option)) options[option] = value;
    return options;
}

// Runs in a fixed order: refuse, save, download, adjust the options, then load by kind of recipe.
// Refusals made here write their answer and return; failures further down are thrown and answered
// by handle_load(). `info` is a local copy, so each step that changes what the manager holds is
// followed by a fresh read.
void load(ServerContext* ctx, const RouteRequest& request, httplib::Response& response, const std::string& name) {
    ModelManager& models = *ctx->model_manager;
    // Checked before get_model_info(), so an unknown name gets the loader's own error answer and
    // nothing below runs for it.
    if (!models.model_exists(name)) {
        ctx->model_loader->write_load_error(response, name, "Model not found");
        return;
    }
    ModelInfo info = models.get_model_info(name);
    // The router recipe is tested first, so a routing collection is accepted even when it carries
    // the `on-demand` label.
    if (!backends::is_router_recipe(info.recipe) && has_label(info.labels, "on-demand")) {
        write_openai_error(response, kOnDemandLoadError, "On-demand models cannot be loaded through this endpoint.",
                           "invalid_request_error");
        return;
    }
    // A body copied from the options view holds its secrets hidden: they keep the values in use.
    const json body = keep_shown_secrets(*ctx, name, info, request.body);
    // Built from the body with the hidden secrets put back. Using request.body here would take the
    // placeholders shown to the client for real values.
    const models::RecipeOptions options(info.recipe, body);
    // Taken from the body as it was sent, because what counts is which options the client itself
    // set to null.
    const std::set<std::string> nulled = nulled_option_names(info.recipe, request.body);
    // get<bool>() throws on a value that isn't a boolean, so has_arg() guards the case where the
    // argument was left out.
    const bool save = request.has_arg(kSaveOptionsArg) && request.get(kSaveOptionsArg).get<bool>();
    // Stays empty unless a real boolean was sent, so the router can tell an explicit false, which
    // unpins, from no request at all.
    std::optional<bool> pinned;
    if (const json& pin = request.get(kPinnedArg); pin.is_boolean()) pinned = pin.get<bool>();
    LOG_INFO(kTag) << "Ensuring model loaded: " << log::excerpt(name) << " " << options.to_log_string(false);

    // Saving comes before the download and the load, so the new options stay saved even when one
    // of those fails later. The second read of `info` picks up the entry just written.
    if (save) {
        save_options(ctx, request, name, options, nulled);
        info = models.get_model_info(name);
    }
    // Collections skip the download here, having no checkpoint of their own. Models with the
    // Backend download policy skip it too, and for the rest a download happens only when the files
    // aren't there yet.
    const bool collection = backends::is_collection_recipe(info.recipe);
    if (!collection && models.download_policy_for(info) != DownloadPolicy::Backend &&
        !models.is_model_downloaded(name)) {
        LOG_INFO(kTag) << "Model not downloaded, downloading...";
        models.download_model(info, false, {}, {});
        // Replaces the copy taken before the download, so the steps below work with the model as
        // the manager now describes it.
        info = models.get_model_info(name);
    }
    // Has to come after the last get_model_info(), since each of those calls replaces `info` whole
    // and would bring the saved values of the nulled options back. It changes this copy and not
    // the stored entry: a nulled option can stay saved and still be left out of this load.
    if (!nulled.empty())
        info.recipe_options = models::RecipeOptions(info.recipe, defaults_past_nulled(ctx, name, nulled));

    // A backend this load installs downloads from the request's source.
    const std::string backend_source = json_string_or(request, kLoadBackendSourceArg, "");
    // Components are loaded by the model loader, with the request's cancel token passed along. The
    // answer leaves out `checkpoint`, as the Collection schema demands.
    if (backends::is_omni_recipe(info.recipe) && !info.components.empty()) {
        ctx->model_loader->ensure_collection_loaded(info, &request.call.cancel, backend_source);
        write_json_answer(response, 200, {{"status", "success"}, {"model_name", name}, {"recipe", info.recipe}});
        return;
    }
    // Answers success without loading anything. A `save_options` in the same request has already
    // taken effect by this point.
    if (backends::is_router_recipe(info.recipe)) {
        write_json_answer(response, 200, {{"status", "success"}, {"model_name", name}, {"recipe", info.recipe}});
        return;
    }
    // Passes the model's own options inside `info` and the request's options beside it, so the
    // router receives both layers. `reload_on_options_change` asks for a reload when the model is
    // already loaded with other options. The cancel token is passed by address and belongs to the
    // request, so it is valid just as long as the request is.
    ctx->router->load_model(name, info, options,
                            {.do_not_upgrade = true,
                             .reload_on_options_change = true,
                             .pinned = pinned,
                             .caller = &request.call.cancel,
                             .backend_source = backend_source});
    // The one answer with a `checkpoint`, which marks it as the Model branch of the response
    // schema.
    write_json_answer(response, 200,
                      {{"status", "success"},
                       {"model_name", name},
                       {"checkpoint", info.checkpoint("main")},
                       {"recipe", info.recipe}});
}

// Guards load() and turns its exceptions into answers. The admin check runs first, before the name
// is resolved or anything is saved or downloaded; when it refuses, the handler returns without
// writing an answer of its own.
void handle_load(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    if (!require_admin_for_overrides(ctx, request, response)) return;
    LOG_DEBUG(kTag) << "===== LOAD ENDPOINT ENTERED (Thread: " << thread_id_text() << ") =====";
    const std::string name =
        resolve_model_name(ctx, request.get(kLoadModelArg).get<std::string>(), /*allow_latest_tag=*/false);
    // Puts the resolved name back into the body, so that code reading the body later sees the same
    // name as the one passed to load().
    request.body["model_name"] = name;
    try {
        load(ctx, request, response, name);
    } catch (const BackendArgsAuthorizationError& e) {
        // Handlers are tried in order, so this one stands ahead of the general one: a refused
        // backend argument is then reported as needing admin rights and not as a failed load.
        write_error(response, request.spec->error_format, kAdminRequiredError, e.what());
    } catch (const std::exception& e) {
        ctx->model_loader->write_load_error(response, name, e);
    }
}

}  // namespace

RouteRecord make_load_route() { return {.spec = load_spec(), .handle = handle_load}; }

}  // namespace nimbo
