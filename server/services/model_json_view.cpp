/*
 * Builds the JSON that describes a model from three sources: the model's own info, the model
 * manager for names, aliases and checkpoint state, and the router, if there is one, for context
 * sizes. object_state gathers the parts that can change while the model set stays the same, and
 * model_to_json joins them with the fixed fields, so a caller that already holds a state skips the
 * gathering. A collection calls back into the gathering overload for its components. Nothing is
 * kept between calls.
 */
#include "server/services/model_json_view.h"

#include <nlohmann/json.hpp>

#include "server/model_registry/model_registry.h"
#include "server/models/model_manager.h"
#include "server/recipes/argument_redaction.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/utils/json/json_count.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

// A JSON integer as it is, a floating value truncated toward zero, else 0.
int64_t ctx_size_of(const json& value) { return utils::json_int64(value).value_or(0); }

// Keeps the order of model.components and does not check that a component exists, so this list can
// be longer than the nested "models" array. Starting from json::array() makes a model without
// components show [] and not null.
json component_display_names(const ModelManager& models, const ModelInfo& model) {
    json names = json::array();
    for (const std::string& component : model.components) names.push_back(models.display_name(component));
    return names;
}

json checkpoint_status_json(const std::vector<CheckpointStatus>& statuses, bool include_paths) {
    json entries = json::array();
    for (const CheckpointStatus& status : statuses) {
        // An empty registry stays "" here and is not passed to registry_source_token, which would
        // turn it into the Hugging Face token and make a local file look like a download.
        json entry = {{"type", status.type},
                      {"present", status.present},
                      {"required", status.required},
                      {"registry", status.registry.empty() ? "" : registry_source_token(status.registry)}};
        // The path needs both the caller's request and a present checkpoint; otherwise the key is
        // absent, not empty.
        if (include_paths && status.present) entry["path"] = status.path;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

// Parsing first turns the text into a known registry id, and the token is made from that id, not
// from the raw text. The exception for an unknown text passes through model_source and both JSON
// writers to their caller.
std::string registry_source_token(const std::string& registry_source) {
    return models::registry_token(models::parse_registry_id(registry_source));
}

// A model with source "local_upload" gives exactly that; one with both source and registry_source
// empty gives the Hugging Face token.
std::string model_source(const ModelInfo& model) {
    return model.source.empty() ? registry_source_token(model.registry_source) : model.source;
}

// The running instance wins even when it is smaller: loaded with 4096 while 8192 is configured,
// the answer is 4096, since that is what a request gets now.
int64_t ModelJsonView::context_length(const std::string& id, const ModelInfo& model) const {
    const int64_t loaded = loaded_context_length(id);
    return loaded > 0 ? loaded : configured_context_length(model);
}

int64_t ModelJsonView::loaded_context_length(const std::string& id) const {
    if (!router_) return 0;
    // The router is asked by the resolved name, so an alias and its target report the same running
    // instance; an id that is no alias is used unchanged.
    const std::string name = models_.resolve_alias(id).value_or(id);
    // A value that is missing or not a number becomes 0 and a negative one is cut to 0 below, so
    // callers need only test for above zero.
    const int64_t loaded = ctx_size_of(router_->get_loaded_recipe_options(name).get("ctx_size"));
    return loaded > 0 ? loaded : 0;
}

int64_t ModelJsonView::configured_context_length(const ModelInfo& model) const {
    return context_or_window(configured_ctx_size(model), model);
}

// Zero is the single mark for "nothing configured": a configured -1 also comes back as 0, and
// context_or_window then falls back to the model's window.
int64_t ModelJsonView::configured_ctx_size(const ModelInfo& model) const {
    const int64_t configured = router_ ? ctx_size_of(router_->configured_ctx_size(model)) : 0;
    return configured > 0 ? configured : 0;
}

// Kept apart from the router lookup so that ModelList can share one configured size between models
// with equal options and still apply each model's own window. With a window of 32768, a configured
// 0 gives 32768 and a configured 4096 gives 4096.
int64_t ModelJsonView::context_or_window(int64_t configured_ctx_size, const ModelInfo& model) {
    if (configured_ctx_size > 0) return configured_ctx_size;
    return model.max_context_window > 0 ? model.max_context_window : 0;
}

// A constant is enough without a router, because configured_ctx_size is then 0 for every model and
// cached answers cannot go stale.
uint64_t ModelJsonView::settings_generation() const { return router_ ? router_->settings_generation() : 0; }

LoadedServersStamp ModelJsonView::loaded_stamp() const {
    return router_ ? router_->loaded_servers_stamp() : LoadedServersStamp{};
}

ModelObjectState ModelJsonView::object_state(const std::string& id, const ModelInfo& model) const {
    return {.statuses = models_.checkpoint_statuses(model), .context_length = context_length(id, model)};
}

json ModelJsonView::model_to_json(const std::string& id, const ModelInfo& model, int32_t depth,
                                  bool include_paths) const {
    return model_to_json(id, model, depth, include_paths, object_state(id, model));
}

json ModelJsonView::model_to_json(const std::string& id, const ModelInfo& model, int32_t depth, bool include_paths,
                                  const ModelObjectState& state) const {
    // The schema's "required" list names exactly the keys of this initializer, so adding or
    // removing one here means changing that list too. Recipe options go out only through
    // redact_recipe_options; writing the raw values elsewhere in the object would bypass it.
    json out = {{"id", id},
                {"object", "model"},
                {"created", 1234567890},
                {"owned_by", "nimbari"},
                {"checkpoint", model.checkpoint("main")},
                {"checkpoints", model.checkpoints},
                {"recipe", model.recipe},
                {"downloaded", model.downloaded},
                {"update_available", model.update_available},
                {"suggested", model.suggested},
                {"source", model_source(model)},
                {"registry_source", registry_source_token(model.registry_source)},
                {"labels", model.labels},
                {"components", component_display_names(models_, model)},
                {"recipe_options", redact_recipe_options(model.recipe_options.values)}};
    // Taken from the given state and not asked for again, so the text matches the state that a
    // caller such as ModelList keeps and compares.
    out["checkpoint_status"] = checkpoint_status_json(state.statuses, include_paths);
    if (!model.cloud_provider.empty()) out["cloud_provider"] = model.cloud_provider;
    if (model.size > 0) out["size"] = model.size;
    if (model.max_context_window > 0) out["max_context_window"] = model.max_context_window;
    if (state.context_length > 0) out["context_length"] = state.context_length;
    if (model.max_output_tokens > 0) {
        out["max_output_tokens"] = model.max_output_tokens;
        out["max_completion_tokens"] = model.max_output_tokens;
    }
    // update overwrites keys that are already set, so a cost key must not share a name with a
    // field written above.
    out.update(cost_info_to_json(cost_info_from_model(model)));
    if (!model.system_prompt.empty()) out["system_prompt"] = model.system_prompt;
    // "version" is copied whatever its JSON type, while "routing" is dropped unless it is an
    // object, as the schema promises.
    if (backends::is_router_recipe(model.recipe)) {
        if (const auto it = model.extra.find("version"); it != model.extra.end()) out["version"] = it->second;
        if (const auto it = model.extra.find("routing"); it != model.extra.end() && it->second.is_object()) {
            out["routing"] = it->second;
        }
    }
    // The depth limit also ends the recursion when a collection contains itself: objects are
    // written at depths 0, 1, 2 and 3, and the one at depth 3 has no "models" key.
    // ModelList::watch_files walks components to the same limit, so both must use kMaxNesting.
    if (backends::is_collection_recipe(model.recipe) && depth < ModelJsonView::kMaxNesting) {
        json nested = json::array();
        for (const std::string& component : model.components) {
            // A component missing from the model set is skipped, so positions in "models" need not
            // match those in "components".
            if (!models_.model_exists(component)) continue;
            // The state passed in covers the outer model alone; this overload works out a fresh
            // one for the component.
            nested.push_back(model_to_json(models_.display_name(component), models_.get_model_info(component),
                                           depth + 1, include_paths));
        }
        out["models"] = std::move(nested);
    }
    return out;
}

// Needs no router and no checkpoint state, so it carries neither context length nor download
// status. An unknown registry text throws here as well.
json model_summary_json(const ModelManager& models, const std::string& name, const ModelInfo& model) {
    json out = {{"model_name", name},
                {"checkpoint", model.checkpoint("main")},
                {"recipe", model.recipe},
                {"labels", model.labels},
                {"suggested", model.suggested},
                {"source", model_source(model)},
                {"registry_source", registry_source_token(model.registry_source)},
                {"components", component_display_names(models, model)},
                {"mmproj", model.checkpoint("mmproj")}};
    if (model.size > 0) out["size"] = model.size;
    return out;
}

// The schema is written by hand and not derived from model_to_json, so a field added, renamed or
// made optional there must be changed here too.
json model_object_schema() {
    static const char* const kSchema = R"({
  "type": "object",
  "required": ["id", "object", "created", "owned_by", "checkpoint", "checkpoints", "recipe", "downloaded",
               "update_available", "suggested", "source", "registry_source", "labels", "components",
               "recipe_options"],
  "properties": {
    "id": {"type": "string", "description": "Model identifier for loading and inference requests."},
    "created": {"type": "integer", "description": "Always `1234567890`, for OpenAI compatibility."},
    "object": {"const": "model", "description": "Always the string `model`."},
    "owned_by": {"const": "nimbari", "description": "Always the string `nimbari`."},
    "checkpoint": {"type": "string", "description": "The main checkpoint in the model's registry; see `registry_source`."},
    "recipe": {"type": "string", "description": "Recipe used to load the model, e.g. `llamacpp` or `rvb`."},
    "size": {"type": "number", "description": "Size in GB; omitted when unknown."},
    "max_context_window": {"type": "integer", "description": "The largest text context the model supports, read from local metadata: downloaded GGUF models and installed `rvb` text models."},
    "context_length": {"type": "integer", "description": "Tokens the model handles in one request: the loaded `ctx_size` while it runs, else the configured one, else `max_context_window`. Omitted when none is known."},
    "max_output_tokens": {"type": "integer", "description": "Cloud models only: the most tokens one completion can generate, when the provider reports it."},
    "max_completion_tokens": {"type": "integer", "description": "Cloud models only: `max_output_tokens` under its OpenAI name."},
    "downloaded": {"type": "boolean", "description": "Whether the model is downloaded."},
    "update_available": {"type": "boolean", "description": "Whether the model's registry has a newer commit; `false` except for downloaded registry models."},
    "suggested": {"type": "boolean", "description": "Whether the model is recommended for general use."},
    "labels": {"type": "array", "items": {"type": "string"}, "description": "The model's capabilities and characteristics."},
    "components": {"type": "array", "items": {"type": "string"}, "description": "The names of a collection's component models, in order; empty for other models."},
    "models": {"type": "array", "items": {"type": "object"}, "description": "Omni collections only: each component's full model object, in the order of `components`, so that an exported collection can be imported elsewhere through [`POST /v1/pull`](#post-v1pull)."},
    "checkpoints": {"type": "object", "additionalProperties": {"type": "string", "description": "The checkpoint that fills the role named by its key."}, "description": "Every checkpoint by role, such as `main`, `mmproj`, `draft`, `text_encoder` or `vae`."},
    "checkpoint_status": {
      "type": "array",
      "description": "One entry per checkpoint of the model, answering whether its bytes are there.",
      "items": {
        "type": "object",
        "properties": {
          "type": {"type": "string", "description": "Checkpoint slot, e.g. `main`, `mmproj`, `vae`."},
          "present": {"type": "boolean", "description": "`true` only when the checkpoint's bytes are complete and readable."},
          "required": {"type": "boolean", "description": "A missing required checkpoint keeps the model undownloaded; a missing optional one, loaded lazily, does not."},
          "registry": {"type": "string", "description": "Registry hosting the checkpoint; empty for local files and directories."},
          "path": {"type": "string", "description": "Absolute path; present only with `include_paths=true` and when `present` is `true`."}
        }
      }
    },
    "source": {"type": "string", "description": "Where the model came from: a registry name, `local_upload`, `local_path` or `extra_models_dir`."},
    "registry_source": {"type": "string", "description": "Remote registry the checkpoint downloads from: `huggingface` or `modelscope`."},
    "recipe_options": {"type": "object", "description": "The model's own options: those its registry row authors, with what was saved in `recipe_options.json` on top."},
    "cloud_provider": {"type": "string", "description": "Cloud models only: the provider that serves the model."},
    "cost_tier": {"type": "string", "description": "`free`, `low`, `medium` or `high`, when the model's entry sets it."},
    "cost_input_per_million": {"type": "number", "description": "US dollars per million input tokens: the provider's price for a cloud model, or the model entry's own."},
    "cost_output_per_million": {"type": "number", "description": "US dollars per million output tokens: the provider's price for a cloud model, or the model entry's own."},
    "latency_ms_hint": {"type": "number", "description": "Expected latency in milliseconds, when the model's entry sets it."},
    "system_prompt": {"type": "string", "description": "Omni collections only: the collection's system prompt override."},
    "version": {"description": "Router collections only: the policy document's version."},
    "routing": {"type": "object", "description": "Router collections only: the routing policy."}
  }
})";
    // The text is parsed on every call and the caller owns the result. A syntax slip in the
    // literal still compiles and shows up only here, as a thrown parse error.
    return json::parse(kSchema);
}

}  // namespace nimbo
