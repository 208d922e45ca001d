// GET health: the server's version, telemetry state, loaded models, model
// limits and pins, the WebSocket port, the start-up update check and the
// model sync, for clients that poll.

#include <atomic>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/config/runtime_config.h"
#include "server/front/http_listener.h"
#include "server/models/model_manager.h"
#include "server/router/router.h"
#include "server/routes/nimbari/system/system_routes.h"

namespace nimbo {

namespace {

// Answers the health poll with one JSON snapshot gathered from the router, the configuration, the
// listener, the update-check flag and the model manager. health_schema describes that object for
// the API reference, and answer_health fills it, with telemetry_state and model_sync_summary
// shaping two of the nested parts. The router must exist, while the other sources may be null, in
// which case their members are left out or take a default. A member added to the answer also has
// to be added to the schema, and belongs in the required list only if no branch can omit it.
json health_schema() {
    json schema = object_schema(
        {{"status", described(const_schema("ok"), "Always `\"ok\"`.")},
         {"version", described(kStringSchema, "Nimbari Server version.")},
         {"telemetry",
          described(
              object_schema(
                  {{"enabled", described(kBooleanSchema, "Whether telemetry collection is active")},
                   {"captures",
                    described(array_schema(enum_schema({"inputs", "outputs", "thinking"})),
                              "The parts of each request telemetry captures, present when `enabled` is `true`.")}},
                  {"enabled"}),
              "Telemetry state.")},
         {"model_loaded", described(types_schema({"string", "null"}),
                                    "The most recently used loaded model, or `null` when none is loaded.")},
         {"all_models_loaded", described(kArraySchema, "Every loaded model.")},
         {"max_models",
          described(json{{"type", "object"},
                         {"additionalProperties", kIntegerSchema},
                         {"properties",
                          {{"llm", described(kIntegerSchema, "Maximum LLM/chat models")},
                           {"embedding", described(kIntegerSchema, "Maximum embedding models")},
                           {"reranking", described(kIntegerSchema, "Maximum reranking models")},
                           {"transcription", described(kIntegerSchema, "Maximum speech-to-text models")},
                           {"image", described(kIntegerSchema, "Maximum image models")},
                           {"tts", described(kIntegerSchema, "Maximum text-to-speech models")},
                           {"classification", described(kIntegerSchema, "Maximum classification models")}}}},
                    "Maximum number of models that can be loaded simultaneously per type (set via `max_loaded_models` "
                    "in Server Configuration)")},
         {"pinned_models",
          described(json{{"type", "object"},
                         {"additionalProperties",
                          described(kIntegerSchema, "How many pinned models of this type are loaded.")}},
                    "Loaded pinned models, counted per model type, such as `llm` or `embedding`.")},
         {"pinned_helper_models",
          described(json{{"type", "object"},
                         {"additionalProperties",
                          described(kIntegerSchema, "How many pinned routing-helper models of this type are loaded.")}},
                    "Loaded pinned routing-helper models, counted per model type.")},
         {"websocket_port",
          described(kIntegerSchema,
                    "Port of the dedicated WebSocket server for the [Realtime Audio Transcription "
                    "API](../web-ui.md#websocket-endpoints) and [Log Streaming API](../web-ui.md#websocket-endpoints), "
                    "present while it runs; the main port serves both APIs too. The port is OS-assigned, or set by the "
                    "`websocket_port` setting in Server Configuration.")},
         {"update_check_done", described(kBooleanSchema,
                                         "Whether the startup check for model updates has finished. Until it has, "
                                         "models' `update_available` can be incomplete.")},
         {"model_sync",
          described(
              object_schema({{"status", described(enum_schema({"idle", "in_progress", "success", "failed"}),
                                                  "Status of the latest sync.")},
                             {"sync_id", described(kIntegerSchema, "The latest sync; `0` before any sync.")},
                             {"completed_sync_id", described(kIntegerSchema, "The most recent sync that finished.")}},
                            {"status", "sync_id", "completed_sync_id"}),
              "The model sync, so a client that polls health can tell when one starts or finishes. Details are at "
              "[`GET /internal/models/sync/status`](#get-internalmodelssyncstatus).")},
         {"models_generation",
          described(kIntegerSchema,
                    "Rises whenever the model list changes, including a model's `downloaded` or `update_available`. A "
                    "client that polls health reads [`GET /v1/models`](#get-v1models) again when it changes.")}},
        {"status", "version", "model_loaded", "all_models_loaded", "max_models", "pinned_models",
         "pinned_helper_models", "update_check_done"});
    // The router supplies the schema of its own rows, so this file holds no second copy of their
    // shape. The path relies on object_schema keeping members under "properties"; with a wrong
    // key, operator[] would quietly create a new member and the rows would stay undescribed.
    schema["properties"]["all_models_loaded"]["items"] = Router::loaded_model_row_schema();
    return schema;
}

// Builds the telemetry member from the opposite flags: the configuration says what is hidden, the
// answer says what is captured. With telemetry on and just outputs hidden, captures is ["inputs",
// "thinking"].
json telemetry_state(const RuntimeConfig* config) {
    // A missing configuration counts as telemetry switched off.
    const bool enabled = config && config->telemetry_enabled();
    json state = {{"enabled", enabled}};
    // Leaves out captures when telemetry is off, as the schema says. It also guards the lines
    // below, which dereference config without another check: enabled can be true only when config
    // is not null.
    if (!enabled) return state;
    // With all three parts hidden this stays an empty array, so a client can tell "enabled but
    // capturing nothing" from "disabled", where the member is absent.
    json captures = json::array();
    if (!config->telemetry_hide_inputs()) captures.push_back("inputs");
    if (!config->telemetry_hide_outputs()) captures.push_back("outputs");
    if (!config->telemetry_hide_thinking()) captures.push_back("thinking");
    state["captures"] = std::move(captures);
    return state;
}

// The three members of the latest sync that health shows, each with its
// default when the status lacks it.
json model_sync_summary(const json& status) {
    // Looks the key up before reading it, because operator[] on a const json requires the key to
    // exist. A status that is not an object yields the fallback for each key. The lambda holds
    // status by reference, which is fine as it does not outlive this call.
    const auto member = [&status](const char* key, json fallback) {
        return status.is_object() && status.contains(key) ? status[key] : fallback;
    };
    // A status of {"status": "in_progress", "sync_id": 3} gives completed_sync_id 0 and keeps the
    // other two. Further members of the status are dropped, which keeps the polled answer small.
    return {{"status", member("status", "idle")},
            {"sync_id", member("sync_id", 0)},
            {"completed_sync_id", member("completed_sync_id", 0)}};
}

// Reads each source in turn with no lock held across the calls, so members can stem from slightly
// different moments; model_loaded may name a model that all_models_loaded no longer lists.
void answer_health(ServerContext& ctx, httplib::Response& response) {
    json health = {{"status", "ok"}, {"version", NIMBO_VERSION}, {"telemetry", telemetry_state(ctx.config)}};
    const std::string loaded = ctx.router->get_loaded_model();
    // The router reports "no model" as an empty string, which clients see as null. Both branches
    // are wrapped in json because the conditional operator needs a common type.
    health["model_loaded"] = loaded.empty() ? json(nullptr) : json(loaded);
    health["all_models_loaded"] = ctx.router->get_all_loaded_models_info();
    health["max_models"] = ctx.router->max_models_json();
    health["pinned_models"] = ctx.router->pinned_models_json();
    health["pinned_helper_models"] = ctx.router->pinned_helper_models_json();
    // No listener gives port 0, and a port of 0 or less leaves the member out, so its presence
    // tells a client that there is a port to connect to.
    if (const int port = ctx.listener ? ctx.listener->websocket_port() : 0; port > 0) health["websocket_port"] = port;
    // The flag is an atomic reached through a pointer; without one the check is reported as not
    // done.
    health["update_check_done"] = ctx.update_check_done && ctx.update_check_done->load();
    // Without a model manager both members are missing, which is why the schema does not require
    // them.
    if (ctx.model_manager) {
        health["model_sync"] = model_sync_summary(ctx.model_manager->sync_status(0));
        health["models_generation"] = ctx.model_manager->model_set_generation();
    }
    // No branch above changes the status: a server with no model loaded still answers 200, and
    // clients have to read the members to learn more.
    write_json_answer(response, 200, health);
}

}  // namespace

// The handler passed here receives the context and the response but not the request, so the answer
// cannot depend on query or body. The schema is built when this function runs, not per poll.
RouteRecord make_health_route() {
    return monitoring_route({.id = "nimbari.health",
                             .methods = {"GET"},
                             .paths = {"health"},
                             .responses = {{ResponseFormat::Json, health_schema()}}},
                            answer_health);
}

}  // namespace nimbo
