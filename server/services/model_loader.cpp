/*
 * Gets a named model loaded on demand and words the answer when that fails. The ensure_loaded
 * overloads first ask the router; a model found loaded only leaves debug records, while anything
 * else goes through load_missing, which checks the name, fetches absent files and then calls the
 * router, or walks the components of an omni collection. Failures leave as exceptions. Callers
 * hand these to write_load_error, where load_error_body picks the code and text from the catalog's
 * view of the name, and model_load_error_status derives the HTTP status from that code.
 */
#include "server/services/model_loader.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/backends/rvb/rvb_models.h"
#include "server/core/backend_replies.h"
#include "server/front/request_context.h"
#include "server/models/model_manager.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/system_info/backend_support.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

using nlohmann::json;

namespace nimbo {

namespace {

constexpr const char* kTag = "Server";

// For log text only: any class other than RoutingHelper reads as "standard".
const char* residency_text(ResidencyClass residency) {
    return residency == ResidencyClass::RoutingHelper ? "routing_helper" : "standard";
}

// The names in order: downloaded models first, then the others.
std::vector<std::string> downloaded_first(const std::map<std::string, ModelInfo>& models) {
    // Two passes over the map keep its name order inside each group: with a (absent), b
    // (downloaded) and c (absent) the result is b, a, c.
    std::vector<std::string> names;
    for (const bool downloaded : {true, false})
        for (const auto& [name, info] : models)
            if (info.downloaded == downloaded) names.push_back(name);
    return names;
}

// ModelLoader::near_model_names over the models.
std::vector<std::string> near_names_in(const std::string& wanted, const std::map<std::string, ModelInfo>& models) {
    // Both sides are lowered, so letter case never counts as a difference. The limit grows with
    // the length: 3 bytes allow 1 edit, 4 to 14 bytes allow 2, and 20 bytes allow 4. An empty or
    // one-byte name allows none.
    const std::string lowered = utils::to_lower(wanted);
    // One byte off in a short name, two (or a fifth of a long one) in a longer one.
    const size_t allowed = lowered.size() < 2 ? 0 : lowered.size() < 4 ? 1 : std::max<size_t>(2, lowered.size() / 5);
    // The tuple's field order is the ranking: false sorts before true, so downloaded models lead,
    // then the smaller distance, then the name. A downloaded model 2 edits away therefore comes
    // before an absent one at distance 0.
    std::vector<std::tuple<bool, size_t, std::string>> found;
    for (const auto& [name, info] : models) {
        std::string bare = utils::to_lower(name);
        for (const char* prefix : {"extra.", "user."})
            if (bare.starts_with(prefix)) bare.erase(0, std::string(prefix).size());
        // A name typed only in part counts as an exact hit, however long the rest is: "qwen"
        // against "qwen-large" gives 0, where the edit distance would be 6. Below three bytes this
        // shortcut is off, since so short a start would match too many names.
        const size_t distance =
            lowered.size() >= 3 && bare.starts_with(lowered) ? 0 : utils::edit_distance_within(lowered, bare, allowed);
        if (distance <= allowed) found.emplace_back(!info.downloaded, distance, name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& entry : found)
        if (names.size() < 3) names.push_back(std::get<2>(entry));
    return names;
}

// "'a', 'b', 'c'", then ", and N more" for the names past the first `shown`.
std::string quoted_names(const std::vector<std::string>& names, size_t shown) {
    // With five names and `shown` 3 this gives 'a', 'b', 'c', and 2 more. An empty list gives an
    // empty text.
    std::string text;
    for (size_t i = 0; i < names.size() && i < shown; ++i) text += (i == 0 ? "'" : ", '") + names[i] + "'";
    if (names.size() > shown) text += ", and " + std::to_string(names.size() - shown) + " more";
    return text;
}

// A sentence to append to the not-found text when the name ends in -RVB, with something before the
// suffix, and that backend is not installed; empty otherwise. It starts with its own space, so the
// caller joins it without a separator.
std::string rvb_hint(const std::string& model_name) {
    if (model_name.size() < 5 || !model_name.ends_with("-RVB")) return {};
    const NpuBackendState state = get_npu_backend_state();
    if (state.state == "installed") return {};
    std::string hint = " The RVB backend is not ready: " + backends::rvb::rvb_not_ready_reason(state) + ".";
    if (!state.action.empty()) hint += " " + state.action + ".";
    return hint;
}

// The load failures that answer with their own code rather than "model_load_error".
bool keeps_its_code(ErrorKind kind) {
    return kind == ErrorKind::RouterResidencyConflict || kind == ErrorKind::ModelLoadRefused ||
           kind == ErrorKind::SlotsPinned;
}

// The answer's record gives its message as the request's failure.
void write_load_body(httplib::Response& response, const json& body) {
    // Needs a body with an "error" object, as load_error_body always builds: indexing a const json
    // with an absent key is undefined.
    note_request_failure(body["error"].value("message", ""));
    response.status = model_load_error_status(body, 500);
    // The body can carry a client's model name or a backend's message. With the replace handler,
    // bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw here, while the failure is being answered.
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

// Either pointer may be null. Loading then throws or is left to an override of the virtual
// ensure_loaded, and without a manager the error bodies treat every name as not found.
ModelLoader::ModelLoader(Router* router, ModelManager* model_manager)
    : router_(router), model_manager_(model_manager) {}

void ModelLoader::ensure_loaded(const std::string& model_name, const json& options, ResidencyClass residency,
                                const LoadCancel& load) {
    if (!router_ || !model_manager_) throw std::runtime_error("No model router is available");
    // A loaded model ends the call here, before the catalog is consulted, so `options` have no
    // effect on it.
    if (router_->is_loaded_with_residency(model_name, residency, load.flag))
        return note_already_loaded(model_name, options, residency);
    load_missing(model_name, options, {.residency = residency, .cancel = load.flag, .caller = load.caller});
}

void ModelLoader::ensure_loaded(const models::ModelLookup& lookup, const json& options, CallRecord& call) {
    // A loader without a router (one that loads its own way) takes the name.
    if (!router_ || !model_manager_)
        return ensure_loaded(lookup.name, options, ResidencyClass::Standard, {.caller = &call.cancel});
    // On success `call.found` is filled in, and the dispatch that follows uses it. On failure the
    // same record travels on as `.dispatch`, so the load can fill it instead.
    if (router_->is_key_loaded_for_dispatch(lookup.key, ResidencyClass::Standard, nullptr, call.found))
        return note_already_loaded(lookup.name, options, ResidencyClass::Standard);
    // Not checked again: a load that ends meanwhile is found by the router's
    // load itself, which holds its server for the dispatch all the same.
    load_missing(lookup.name, options, {.residency = ResidencyClass::Standard, .dispatch = &call});
}

void ModelLoader::ensure_loaded(const std::string& model_name, const json& options, CallRecord& call) {
    // Without a router there is nothing to resolve with. The name then stands in as the key, which
    // goes unused because the next overload falls back to loading by name.
    const std::string key = router_ ? router_->resolve_model_name_locked(model_name) : model_name;
    ensure_loaded(models::ModelLookup{.name = model_name, .key = key}, options, call);
}

void ModelLoader::load_missing(const std::string& model_name, const json& options, const LoadRequest& request) {
    // The prefix "Model not found: " is part of what ensure_loaded promises its callers. The name
    // is cut to an excerpt because at this point it is only what the client sent.
    if (!model_manager_->model_exists(model_name))
        throw std::runtime_error("Model not found: " + log::excerpt(model_name));
    LOG_INFO(kTag) << "Auto-loading model: " << log::excerpt(model_name);
    ModelInfo info = model_manager_->get_model_info(model_name);
    if (backends::is_omni_recipe(info.recipe)) {
        // The collection itself is never given to the router. Its components load with their own
        // empty options, so `options` and the request's residency stop here and only the caller's
        // cancellation goes on.
        ensure_collection_loaded(info, request.caller_cancel());
        return;
    }
    // A collection has no files of its own to fetch (the router refuses a routing one's load, saying why),
    // as the load route knows.
    if (!backends::is_collection_recipe(info.recipe) &&
        model_manager_->download_policy_for(info) != DownloadPolicy::Backend &&
        !model_manager_->is_model_downloaded(model_name)) {
        LOG_INFO(kTag) << "Model not cached, downloading...";
        LOG_INFO(kTag) << "This may take several minutes for large models.";
        model_manager_->download_model(info, true, {}, utils::CancelToken{.cancelled = request.cancel});
        LOG_INFO(kTag) << "Model download complete: " << model_name;
        // The record read earlier describes the model before its files arrived, so it is read
        // again for the router to load from the current one.
        info = model_manager_->get_model_info(model_name);
    }
    // Options that are no JSON object, such as null, count as none given.
    models::RecipeOptions recipe_options(info.recipe, options.is_object() ? options : json::object());
    router_->load_model(model_name, info, std::move(recipe_options), request);
    LOG_INFO(kTag) << "Model loaded successfully: " << model_name;
}

void ModelLoader::note_already_loaded(const std::string& model_name, const json& options,
                                      ResidencyClass residency) const {
    LOG_DEBUG(kTag) << "Model already loaded: " << model_name << " (residency=" << residency_text(residency) << ")";
    // Only a requested ctx_size is worth a second record, as it tells why a request's context size
    // was not applied.
    if (!options.is_object() || !options.contains("ctx_size")) return;
    const json loaded = router_->get_loaded_recipe_options(model_name).get("ctx_size");
    LOG_DEBUG(kTag) << "Ignoring requested ctx_size=" << options["ctx_size"].dump() << " for already-loaded "
                    << model_name << " (loaded ctx_size=" << loaded.dump() << ")";
}

// Uses both pointers unchecked: load_missing gets here after ensure_loaded has tested them, and a
// direct caller must know they are set. Components are handled in listed order, and the first
// exception ends the walk, leaving the earlier ones loaded and the later ones untried. A repeated
// call passes over those already loaded.
void ModelLoader::ensure_collection_loaded(const ModelInfo& collection, const utils::HttpRequestCancel* caller,
                                           const std::string& backend_source) {
    LOG_INFO(kTag) << "Loading collection components for: " << collection.name;
    for (const std::string& component : collection.components) {
        if (!model_manager_->model_exists(component)) {
            LOG_WARNING(kTag) << "Skipping unknown component: " << component;
            continue;
        }
        if (router_->is_model_loaded(component)) {
            LOG_DEBUG(kTag) << "Component already loaded: " << component;
            continue;
        }
        ModelInfo info = model_manager_->get_model_info(component);
        if (!info.downloaded) {
            LOG_INFO(kTag) << "Downloading component: " << component;
            model_manager_->download_model(info, false, {}, {});
            info = model_manager_->get_model_info(component);
        }
        LOG_INFO(kTag) << "Loading component: " << component;
        router_->load_model(component, info, models::RecipeOptions(info.recipe, json::object()),
                            {.do_not_upgrade = true,
                             .reload_on_options_change = true,
                             .caller = caller,
                             .backend_source = backend_source});
    }
}

json ModelLoader::load_error_json(const std::string& model_name, const std::exception& failure) const {
    // The cast gives null for an exception that is not a NimboException, which load_error_body
    // takes as a failure without a kind of its own.
    return load_error_body(model_name, failure.what(), dynamic_cast<const NimboException*>(&failure));
}

json ModelLoader::load_error_json(const std::string& model_name, const std::string& message) const {
    return load_error_body(model_name, message, nullptr);
}

json ModelLoader::load_error_body(const std::string& model_name, const std::string& message,
                                  const NimboException* typed) const {
    // The cases are tried in order: filtered out on this system, known, then unknown, which is the
    // default code. `message` and `typed` matter only for a known model. There, pinned slots keep
    // their own code and bare message, while a plain "disk full" for model m becomes "Failed to
    // load model 'm': disk full" with model_load_error.
    std::string code = "model_not_found";
    std::string text;
    std::string requested = model_name;
    const std::string filter = model_manager_ ? model_manager_->filter_reason(model_name) : std::string();
    if (!filter.empty()) {
        code = "model_not_supported";
        text = "Model '" + model_name + "' is not available on this system. " + filter;
    } else if (model_manager_ && model_manager_->model_exists(model_name)) {
        text = message;
        if (typed && keeps_its_code(typed->kind())) {
            code = typed->error_type();
        } else {
            code = "model_load_error";
            text = "Failed to load model '" + model_name + "': " + message;
        }
    } else {
        text = not_found_message(model_name);
        // A name that is no model is only what the client sent: it gets an excerpt back.
        requested = log::excerpt(model_name);
    }
    return {{"error",
             {{"message", text}, {"type", code}, {"param", "model"}, {"code", code}, {"requested_model", requested}}}};
}

std::vector<std::string> ModelLoader::near_model_names(const std::string& model_name) const {
    return model_manager_ ? near_names_in(model_name, model_manager_->get_models()) : std::vector<std::string>();
}

// Each part ends with its own space, so the closing hint about the routes follows directly. Near
// names, at most three, are all shown; only when there are none does the text fall back to three
// sample models, downloaded ones first. An empty catalog leaves out both.
std::string ModelLoader::not_found_message(const std::string& model_name) const {
    std::string text = "Model '" + log::excerpt(model_name) + "' was not found. ";
    const std::map<std::string, ModelInfo> models =
        model_manager_ ? model_manager_->get_models() : std::map<std::string, ModelInfo>();
    const std::vector<std::string> near = near_names_in(model_name, models);
    if (!near.empty()) {
        text += "Did you mean " + quoted_names(near, near.size()) + "? ";
    } else if (!models.empty()) {
        text += "Models here include: " + quoted_names(downloaded_first(models), 3) + ". ";
    }
    text += "GET /v1/models lists the downloaded models, and GET /v1/models?show_all=true every model there is.";
    return text + rvb_hint(model_name);
}

void ModelLoader::write_load_error(httplib::Response& response, const std::string& model_name,
                                   const std::string& message) const {
    write_load_body(response, load_error_json(model_name, message));
}

void ModelLoader::write_load_error(httplib::Response& response, const std::string& model_name,
                                   const std::exception& failure) const {
    const auto* typed = dynamic_cast<const NimboException*>(&failure);
    // The explicit string selects the message overload, which is virtual, so a subclass that
    // overrides it also receives untyped failures. Typed ones are written directly below, because
    // a message alone would lose their kind.
    if (!typed) return write_load_error(response, model_name, std::string(failure.what()));
    write_load_body(response, load_error_json(model_name, failure));
}

json load_options_from_request(const json& ctx_size) {
    // Null leaves the key out altogether rather than storing a null, so later checks for
    // "ctx_size" see that nothing was asked. A value of 8192 gives {"ctx_size": 8192}.
    if (ctx_size.is_null()) return json::object();
    return json{{"ctx_size", ctx_size}};
}

const RouteErrorDoc* find_model_load_error_doc(const std::string& code) {
    // The pointers lead to namespace-scope constants, so a result stays valid for the whole run
    // and is never freed.
    for (const RouteErrorDoc* doc : {&kModelNotSupportedError, &kResidencyConflictError, &kSlotsPinnedError,
                                     &kModelLoadRefusedError, &kModelLoadError, &kModelNotFoundError})
        if (doc->code == code) return doc;
    return nullptr;
}

int model_load_error_status(const json& error_body, int fallback) {
    // Contents are tested before each access, so a body that is no object, an "error" that is
    // plain text or a code that is no string falls through to backend_error_status instead of
    // throwing.
    const json* error = error_body.is_object() && error_body.contains("error") ? &error_body["error"] : nullptr;
    if (error && error->is_object())
        if (const auto code = error->find("code"); code != error->end() && code->is_string())
            if (const RouteErrorDoc* doc = find_model_load_error_doc(code->get<std::string>())) return doc->status;
    return backend_error_status(error_body, fallback);
}

}  // namespace nimbo
