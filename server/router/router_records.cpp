// The router's statistics entry points and its snapshots: usage by model
// identity, routing decisions, and the records the health, statistics and
// metrics pages read.

#include "server/config/runtime_config.h"
#include "server/models/model_manager.h"
#include "server/recipes/argument_redaction.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"

using nlohmann::json;

namespace nimbo {

namespace {

// The model types the limit and pin records name, in type order.
constexpr ModelType kRecordTypes[] = {ModelType::Llm,           ModelType::Embedding, ModelType::Reranking,
                                      ModelType::Transcription, ModelType::Image,     ModelType::Tts,
                                      ModelType::Classification};

// A recipe with the unmetered policy is reported as such whatever its model type and residency. A
// recipe without a definition is treated as metered and gets the pool name.
std::string status_slot_pool(const LoadedServer& loaded, const models::RecipeOptions& options) {
    const backends::RecipeDef* def = backends::find_recipe_def(options.recipe);
    if (def && def->slot_policy == backends::SlotPolicy::Unmetered) return "unmetered";
    return slot_pool_name(loaded.backend().loaded_model_type(), loaded.residency());
}

int64_t steady_milliseconds(std::chrono::steady_clock::time_point at) {
    // Integer division drops the fraction: 1,234,567,890 ns becomes 1234. The steady clock's epoch
    // is arbitrary, so these values serve for ordering and differences, not as a time of day.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count() / 1'000'000;
}

// The catalog facts of the loaded model; nothing when the catalog no longer knows it.
void add_catalog_members(json& record, const ModelManager& models, const std::string& name) {
    try {
        const ModelInfo info = models.get_model_info(name);
        if (info.max_context_window > 0) record["max_context_window"] = info.max_context_window;
        // Zero is a valid price and is written; a negative value means there is none to show. The
        // context window above differs, as zero counts as unknown there.
        if (info.cost_input_per_million >= 0) record["cost_input_per_million"] = info.cost_input_per_million;
        if (info.cost_output_per_million >= 0) record["cost_output_per_million"] = info.cost_output_per_million;
    } catch (const std::exception&) {
        // A model that left the catalog is still listed, without its catalog facts.
    }
}

}  // namespace

void Router::record_model_usage(const std::string& model_name, const StreamingProxy::TelemetryData& usage) {
    // The shared pointer keeps the identity alive after the mutex is released, even if the server
    // is unloaded meanwhile, so the statistics are recorded without holding up the router.
    std::shared_ptr<const TelemetryIdentity> identity;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const LoadedPtr loaded = model_name.empty() ? most_recent_server_locked()
                                                    : find_server_locked(resolve_model_name_locked(model_name));
        if (loaded) identity = loaded->backend().telemetry_identity();
    }
    // Usage for a model that is not loaded is dropped without an error.
    if (identity) record_model_metrics(*identity, usage);
}

// For callers that already hold an identity: it needs no server lookup, does not take mutex_, and
// so still works once the model is gone.
void Router::record_model_metrics(const TelemetryIdentity& identity, const StreamingProxy::TelemetryData& usage) {
    stats_.record_model_metrics(identity, usage);
}

void Router::record_routing_decision(uint64_t conversation_key, const std::string& model_name) {
    stats_.record_routing_decision(conversation_key, model_name);
}

json Router::stats_json() const {
    std::vector<LoadedServerRow> rows;
    {
        // The lock covers just the copying of rows; the JSON is built from the copies afterwards.
        // Servers whose backend has died are not filtered out here, unlike in
        // get_all_loaded_models_info.
        std::lock_guard<std::mutex> lock(mutex_);
        rows.reserve(servers_.size());
        for (const LoadedPtr& loaded : servers_) {
            const WrappedServer& server = loaded->backend();
            rows.push_back(
                {.identity = *server.telemetry_identity(), .backend_url = server.v1_url(), .pid = server.pid()});
        }
    }
    // Display names are resolved through this callback once the lock above is released, so the
    // model manager is not called under mutex_ here.
    return stats_.stats_json(rows, [this](const std::string& name) { return model_manager_.display_name(name); });
}

json Router::performance_stats_json() const { return stats_.performance_stats_json(); }

json Router::get_all_loaded_models_info() const {
    json records = json::array();
    // Stays locked while the records are built, because status_record_locked reads the live server
    // objects rather than copies.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LoadedPtr& loaded : servers_)
        if (loaded->backend().is_alive()) records.push_back(status_record_locked(*loaded));
    return records;
}

// Describes by hand the object that status_record_locked builds, so a member added, renamed or
// made conditional there has to be changed here as well. Members under "required" must be ones
// written unconditionally. The text is parsed at run time on each call, so a syntax error in it
// shows up as an exception, not at build time.
json Router::loaded_model_row_schema() {
    return json::parse(R"json({
  "type": "object",
  "required": ["model_name", "checkpoint", "type", "device", "recipe", "recipe_options", "pinned", "pid",
               "backend_url", "last_use"],
  "properties": {
    "model_name": {"type": "string", "description": "Name of the loaded model"},
    "checkpoint": {"type": "string", "description": "The model's main checkpoint."},
    "type": {"type": "string", "description": "Model type: `llm`, `embedding`, `reranking`, `transcription`, `image`, `tts`, `audio-generation`, `classification` or `mesh`."},
    "device": {"type": "string", "description": "Devices the model runs on, joined by `|`: `cpu`, `gpu` and `npu`, such as `gpu|npu`, or `none`."},
    "recipe": {"type": "string", "description": "Recipe used to load the model, e.g. `llamacpp` or `rvb`."},
    "recipe_options": {"type": "object", "description": "Options the model was loaded with, such as `ctx_size` or `llamacpp_args`."},
    "pinned": {"type": "boolean", "description": "Whether the model is pinned, which exempts it from auto-eviction"},
    "pid": {"type": "integer", "description": "Process ID of the backend process serving the model."},
    "backend_url": {"type": "string", "description": "URL of the backend process serving the model."},
    "last_use": {"type": "integer", "description": "Monotonic timestamp of last access (load or inference), in milliseconds"},
    "is_busy": {"type": "boolean", "description": "Whether the model has active requests or maintenance in progress"},
    "is_streaming": {"type": "boolean", "description": "Whether the model is generating output tokens: `true` from the first chunk until every streaming request completes."},
    "launch_command": {"type": "array", "items": {"type": "string"}, "description": "The command that started the model's backend, program first, with the values actually used: an automatic `ctx_size` appears as a number, and flags Nimbari added are included. Absent for cloud models."},
    "residency_class": {"type": "string", "description": "`standard`, or `routing_helper` for a model a router policy keeps resident."},
    "slot_pool": {"type": "string", "description": "The loaded-model limit the model counts against, or `unmetered`."},
    "status": {"type": "string", "description": "Load state: `loading`, `ready`, `in_use`, `downsizing`, `downsized`, `evicting` or `unloaded`."},
    "backend_alive": {"type": "boolean", "description": "Always `true` for a listed model."},
    "backend_health": {"type": "string", "description": "`ready`, or `busy` while the backend has a request in flight."},
    "loaded": {"type": "boolean", "description": "Always `true` for a listed model."},
    "watchdog_reset": {"type": "boolean", "description": "Always `false` for a listed model, since a model whose backend the watchdog reset is left out."},
    "watchdog_reset_reason": {"type": "string", "description": "Why the watchdog reset the backend; present after a reset."},
    "max_context_window": {"type": "integer", "description": "Largest context the model supports, when known."},
    "cost_input_per_million": {"type": "number", "description": "Cloud models only: USD per million input tokens, when the provider reports it."},
    "cost_output_per_million": {"type": "number", "description": "Cloud models only: USD per million output tokens, when the provider reports it."}}
})json");
}

// The caller must already hold mutex_; locking it here would deadlock, since
// get_all_loaded_models_info calls this with the lock held.
json Router::status_record_locked(const LoadedServer& loaded) const {
    const WrappedServer& server = loaded.backend();
    json record = {{"model_name", model_manager_.display_name(server.loaded_model_name())},
                   {"checkpoint", server.loaded_checkpoint()},
                   {"type", model_type_to_string(server.loaded_model_type())},
                   {"residency_class", residency_class_name(loaded.residency())}};
    record["slot_pool"] = status_slot_pool(loaded, server.loaded_recipe_options());
    record["device"] = device_flags_to_string(server.device_flags());
    record["backend_url"] = server.v1_url();
    // Read once, so the pid and the launch command come from the same snapshot of the process.
    const ProcessInfo process = server.process_info();
    record["pid"] = process.pid;
    if (!process.launch_command.empty()) record["launch_command"] = redact_launch_command(process.launch_command);
    record["status"] = server_state_name(loaded.state());
    // A constant, not a check: it holds because get_all_loaded_models_info skips servers that are
    // not alive. A new caller has to apply the same filter or the record would be wrong.
    record["backend_alive"] = true;
    record["backend_health"] = server.backend_health();
    record["loaded"] = true;
    record["watchdog_reset"] = server.is_watchdog_reset();
    if (const std::string reason = server.watchdog_reset_reason(); !reason.empty())
        record["watchdog_reset_reason"] = reason;
    record["pinned"] = loaded.pinned();
    const models::RecipeOptions options = server.loaded_recipe_options();
    record["recipe"] = options.recipe;
    // Options pass through redaction before they leave the router, as the launch command does,
    // because free-form argument texts can carry credentials.
    record["recipe_options"] = redact_recipe_options(options.values);
    record["is_busy"] = loaded.is_busy();
    record["is_streaming"] = server.is_streaming();
    // Looks the model up by its loaded name, not by the display name stored in the record. Members
    // the catalog can't supply are simply absent.
    add_catalog_members(record, model_manager_, server.loaded_model_name());
    record["last_use"] = steady_milliseconds(loaded.last_use());
    return record;
}

// One configured limit applies to each type separately, so every entry has the same number. It
// reads the configuration alone and needs no lock.
json Router::max_models_json() const {
    const int limit = config_.max_loaded_models();
    json record = json::object();
    for (const ModelType type : kRecordTypes) record[model_type_to_string(type)] = limit;
    return record;
}

json Router::pinned_counts(ResidencyClass residency) const {
    json record = json::object();
    // Taken once around the whole loop, so the counts for all types describe the same moment.
    // Callers must not hold mutex_ already.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ModelType type : kRecordTypes)
        record[model_type_to_string(type)] = count_pinned_servers_locked(type, residency);
    return record;
}

// Standard and routing-helper pins are counted apart, so a model a router policy keeps resident
// does not show up in these numbers.
json Router::pinned_models_json() const { return pinned_counts(ResidencyClass::Standard); }

json Router::pinned_helper_models_json() const { return pinned_counts(ResidencyClass::RoutingHelper); }

}  // namespace nimbo
