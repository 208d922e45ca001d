#pragma once
// Small operations many routes share: model-name resolution, the admin
// predicate and route decisions.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "nimbo/model_type.h"
#include "server/models/store/model_match.h"
#include "server/server_context.h"
#include "server/utils/json/json_nesting.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class ModelManager;
class Router;
struct CallRecord;
struct RouteArg;
struct RouteErrorDoc;
struct RouteRequest;
struct RouterDispatchResult;

// The deepest nesting of arrays and objects a request body may have: the
// bound of every JSON document the server reads (routes serialise bodies
// again, to backends, into streams and replies).
inline constexpr int kMaxBodyNesting = utils::kMaxJsonNesting;

// The name without a trailing ":latest" when it is longer than that tag.
std::string strip_latest_tag(const std::string& name);

// The canonical model name a request means: aliases resolved and, when
// allowed, a ":latest" tag dropped from a name that is neither model nor alias.
std::string resolve_model_name(const ServerContext* ctx, const std::string& name, bool allow_latest_tag);
// The same name with its key and record, read once (ModelManager::look_up_requested);
// without a model manager the name is its own key and has no record.
models::ModelLookup look_up_model(const ServerContext* ctx, const std::string& name, bool allow_latest_tag);

// True when applying the document needs admin rights: backend arguments, a
// collection's checkpoints, or the sources of an existing collection.
bool requires_admin_authorization(const nlohmann::json& doc, const ModelManager* models);

// Fills the request's call record from where the request came: the front's
// record of the request (RequestContext::serving), whose telemetry values it
// takes, and its connection (ClientProbe::serving), whose client's going away
// cancels the request's backend calls (ClientProbe::client_gone); or, for a request made
// in process by `caller` (an MCP call that runs the route), none, and the
// caller's cancellation, which then stops them. Streamed responses get their
// own test from their sink.
void open_call_record(RouteRequest& request, const CallRecord* caller);

// The argument's string value when the request carries it, else the
// fallback; a value of another JSON type throws the JSON library's type error.
std::string json_string_or(const RouteRequest& request, const RouteArg& arg, const std::string& fallback);
// The argument's boolean value, else the fallback (also for a value of another type).
bool json_bool_or(const RouteRequest& request, const RouteArg& arg, bool fallback);

// The info line of a request a route begins to serve: its method and the path
// the client used ("POST /v1/images/generations"), a long path as an excerpt.
void log_request_line(const RouteRequest& request);

// The model type a route serves, checked before the load so that a refusal
// evicts nothing.
struct ServedModelType {
    ModelType type;
    const RouteErrorDoc& refusal;  // the 400 answered for a model of another type
    const char* noun;              // such as "an audio-generation model"
};

// "" when the model is of the type, or unknown to the router (the loader's
// to report); otherwise the refusal "Model '<model>' is not <noun>". Asked
// before the load, so that the refusal evicts nothing.
std::string other_model_type_refusal(const Router& router, const std::string& model, ModelType type, const char* noun);

// True when the model is of the served type, or unknown to the router;
// otherwise answers other_model_type_refusal's text as the OpenAI-format
// refusal and false.
bool serves_model_type(const ServerContext& ctx, const std::string& model, const ServedModelType& served,
                       httplib::Response& response);

// The library's set_content(body, content_type) without its copy: the body
// is taken over, and the one Content-Type header is content_type.
void take_content(httplib::Response& response, std::string&& body, const char* content_type);

// Answers the status with the body as compact JSON ("application/json");
// text that is not UTF-8 is written with replacement characters.
void write_json_answer(httplib::Response& response, int status, const nlohmann::json& body);

// 200 {"status": word}: the whole answer of a route that reports only that it acted.
void write_status_reply(httplib::Response& response, const std::string& word);
// The schema of that answer: an object whose one, required, member "status" is always `word`.
nlohmann::json status_reply_schema(const std::string& word);

// Adds the routing decision to a non-streamed reply and sets its header.
void attach_route_decision(nlohmann::json& reply, httplib::Response& response,
                           const std::optional<RouterDispatchResult>& outcome);

}  // namespace nimbo
