/*
 * Carries the steps that routes share around a call: settling which model a name means, judging
 * whether a document needs admin rights, filling the call record and writing JSON answers. Names
 * go through look_up_model to the model manager and pass unchanged when there is none.
 * open_call_record reads state bound to the serving thread, so it has to run there while the
 * handler is active. The model type check passes its refusal as text, an empty string meaning that
 * the model may go on. JSON replies end in take_content, which leaves a single Content-Type
 * header.
 */
#include "server/core/route_helpers.h"

#include <httplib.h>

#include "server/core/error_bodies.h"
#include "server/core/route_decision.h"
#include "server/core/route_request.h"
#include "server/front/request_context.h"
#include "server/models/model_manager.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/recipe_catalog.h"
#include "server/router/router.h"
#include "server/utils/http/client_probe.h"
#include "server/utils/log/log.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

constexpr const char kLatestTag[] = ":latest";
constexpr std::size_t kLatestLength = sizeof(kLatestTag) - 1;

bool has_backend_args(const nlohmann::json& value) { return !backends::select_backend_args(value).empty(); }

}  // namespace

std::string strip_latest_tag(const std::string& name) {
    // The strict comparison keeps a name that is nothing but the tag: "llama:latest" has 12
    // characters, loses 7 and gives "llama", while ":latest" comes back whole instead of empty.
    if (name.size() > kLatestLength && name.ends_with(kLatestTag)) return name.substr(0, name.size() - kLatestLength);
    return name;
}

std::string resolve_model_name(const ServerContext* ctx, const std::string& name, bool allow_latest_tag) {
    return look_up_model(ctx, name, allow_latest_tag).name;
}

models::ModelLookup look_up_model(const ServerContext* ctx, const std::string& name, bool allow_latest_tag) {
    const ModelManager* models = ctx ? ctx->model_manager : nullptr;
    if (!models) return {.name = name, .key = name};
    return models->look_up_requested(name, allow_latest_tag);
}

// Looks at the document's own backend arguments first, then at the collection rules, then applies
// itself to the elements of "models", so one nested element that needs rights decides for the
// whole document. Anything but an object needs none.
bool requires_admin_authorization(const nlohmann::json& doc, const ModelManager* models) {
    if (!doc.is_object()) return false;
    if (has_backend_args(doc)) return true;
    for (const char* block : {"recipe_options", "image_defaults", "audio_defaults"}) {
        const auto it = doc.find(block);
        if (it != doc.end() && has_backend_args(*it)) return true;
    }

    std::string recipe;
    if (const auto it = doc.find("recipe"); it != doc.end() && it->is_string()) recipe = it->get<std::string>();

    std::optional<ModelInfo> existing;
    if (models) {
        // The first key that names a known model wins, "model_name" before "id". A recipe given in
        // the document outranks the stored one, which only fills a gap; `existing` keeps the
        // stored recipe for the second test below.
        for (const char* key : {"model_name", "id"}) {
            const auto it = doc.find(key);
            if (it == doc.end() || !it->is_string()) continue;
            const std::string name = it->get<std::string>();
            if (!models->model_exists(name)) continue;
            existing = models->get_model_info(name);
            if (recipe.empty()) recipe = existing->recipe;
            break;
        }
    }

    bool result = false;
    // The presence of the key counts, not its value: a null "checkpoint" is enough.
    if (backends::is_collection_recipe(recipe) && (doc.contains("checkpoint") || doc.contains("checkpoints"))) {
        result = true;
    } else if (existing && backends::is_collection_recipe(existing->recipe) && !existing->checkpoint("main").empty() &&
               (doc.contains("source") || doc.contains("registry_source"))) {
        result = true;
    }
    if (!result) {
        const auto it = doc.find("models");
        if (it != doc.end() && it->is_array()) {
            for (const auto& element : *it) {
                if (requires_admin_authorization(element, models)) return true;
            }
        }
    }
    return result;
}

void open_call_record(RouteRequest& request, const CallRecord* caller) {
    if (caller) {
        request.call.cancel = caller->cancel;
        request.call.telemetry = caller->telemetry;
        return;
    }
    // What the request middleware left in the request's record.
    if (RequestContext* record = RequestContext::serving()) request.call.telemetry = std::move(record->telemetry);
    // The front's probe is the thread's only while the library runs the route's handler.
    ClientProbe* const client = ClientProbe::serving();
    request.call.client = client;
    if (!client) return;
    // The test holds a bare pointer to the probe, so it may be called only while the route's
    // handler runs.
    request.call.cancel.should_cancel = [client] { return client->client_gone(); };
    request.call.cancel.hangup_fd = client->hangup_fd();
}

std::string json_string_or(const RouteRequest& request, const RouteArg& arg, const std::string& fallback) {
    if (!request.has_arg(arg)) return fallback;
    // get<std::string>() converts strings only, so a number or null in the argument throws here
    // instead of giving the fallback.
    return request.get(arg).get<std::string>();
}

bool json_bool_or(const RouteRequest& request, const RouteArg& arg, bool fallback) {
    const nlohmann::json& value = request.get(arg);
    return value.is_boolean() ? value.get<bool>() : fallback;
}

void log_request_line(const RouteRequest& request) {
    if (!request.request) return;
    LOG_INFO("Server") << request.request->method << " " << log::excerpt(request.request->path);
}

std::string other_model_type_refusal(const Router& router, const std::string& model, ModelType type, const char* noun) {
    const std::optional<ModelInfo> info = router.find_model_info(model);
    if (!info || info->type == type) return {};
    return "Model '" + model + "' is not " + noun;
}

bool serves_model_type(const ServerContext& ctx, const std::string& model, const ServedModelType& served,
                       httplib::Response& response) {
    const std::string refusal = other_model_type_refusal(*ctx.router, model, served.type, served.noun);
    if (refusal.empty()) return true;
    write_openai_error(response, served.refusal, refusal, "invalid_request_error");
    return false;
}

void take_content(httplib::Response& response, std::string&& body, const char* content_type) {
    response.body = std::move(body);
    // One walk over an answer's few headers, a length compared first, costs
    // less than the tree's search, whose every step folds both names through ::tolower.
    std::erase_if(response.headers,
                  [](const auto& header) { return utils::equals_lower(header.first, "content-type"); });
    // The header map accepts repeated names, so without the erase above an earlier type would be
    // sent beside this one.
    response.headers.emplace("Content-Type", content_type);
}

void write_json_answer(httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    take_content(response, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void write_status_reply(httplib::Response& response, const std::string& word) {
    write_json_answer(response, 200, {{"status", word}});
}

nlohmann::json status_reply_schema(const std::string& word) {
    // The JSON library reads a list of string-keyed pairs as an object and other lists as arrays,
    // so {"status"} under "required" becomes ["status"].
    return {{"type", "object"},
            {"required", {"status"}},
            {"properties", {{"status", {{"const", word}, {"description", "Always `" + word + "`."}}}}}};
}

void attach_route_decision(nlohmann::json& reply, httplib::Response& response,
                           const std::optional<RouterDispatchResult>& outcome) {
    if (!outcome) return;
    if (reply.is_object()) reply[kRouteField] = route_decision_json(outcome->decision);
    // The header is set even when the reply is no object and could not take the field.
    set_route_header(response, outcome->decision);
}

}  // namespace nimbo
