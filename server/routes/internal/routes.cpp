// GET /internal/routes: the specification of every route the server serves,
// in registration order; the API reference is generated from it.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/core/route_schemas.h"
#include "server/routes/internal/internal_routes.h"

namespace nimbo {

namespace {

using json = nlohmann::json;

const RouteArg kRouteIdArg =
    query_arg("id", kStringSchema, "Return only the route with this id, such as `nimbari.health`.");

// The specification format, member by member: the route's own response schema.
const char* const kRouteListSchema = R"({
  "type": "array",
  "description": "Every route's specification, in registration order.",
  "items": {
    "type": "object",
    "required": ["id", "methods", "paths", "prefixes", "summary", "modality", "description", "notes", "experimental",
                 "args", "responses", "examples", "errors", "error_format", "request_format", "quiet_log"],
    "properties": {
      "id": {"type": "string", "description": "The route's identifier: its family, a dot and its name, such as `nimbari.health`."},
      "methods": {"type": "array", "items": {"type": "string"}, "description": "The HTTP methods it answers."},
      "paths": {"type": "array", "items": {"type": "string"}, "description": "Its paths under its prefixes; `{name}` is a path argument."},
      "prefixes": {"enum": ["Quad", "Internal", "Root"], "description": "`Quad` serves each path under `/v1/` and older prefixes kept for existing clients; `Internal` under `/internal/`; `Root` as written."},
      "summary": {"type": "string", "description": "One line on what it does."},
      "modality": {"type": "string", "description": "The kind of model it serves, such as `llm` or `image`; empty for management routes."},
      "description": {"type": "string", "description": "What it does, in Markdown."},
      "notes": {"type": "array", "items": {"type": "string"}, "description": "Further remarks, in Markdown."},
      "experimental": {"type": "boolean", "description": "Whether its interface may still change."},
      "args": {"type": "array", "description": "Its documented arguments.", "items": {
        "type": "object",
        "required": ["name", "in", "schema", "required", "supported", "description", "aliases", "forwarded"],
        "properties": {
          "name": {"type": "string", "description": "The argument's name."},
          "in": {"enum": ["JsonBody", "Query", "Path", "Form"], "description": "Where the argument is read from."},
          "schema": {"description": "The JSON Schema its value is checked against; null for no check."},
          "required": {"type": "boolean", "description": "Whether a request must carry it."},
          "supported": {"enum": ["available", "partial", "not_available"], "description": "How far the server honours it."},
          "description": {"type": "string", "description": "What it means, in Markdown."},
          "aliases": {"type": "array", "items": {"type": "string"}, "description": "Other names accepted for it."},
          "forwarded": {"type": "boolean", "description": "Whether it is handed to the backend as sent, unchecked."}}}},
      "responses": {"type": "array", "description": "Each response format with its schema.", "items": {
        "type": "object", "required": ["format", "schema"],
        "properties": {
          "format": {"enum": ["Json", "JsonLines", "EventStream", "Text", "Binary", "BinaryStream", "Empty"], "description": "How the body is written."},
          "schema": {"description": "The JSON Schema of the body, or of each line or event; null when it has none."}}}},
      "examples": {"type": "array", "description": "Example requests, with the steps that prepare them.", "items": {
        "type": "object", "required": ["name", "description", "format", "args", "setup"],
        "properties": {
          "name": {"type": "string", "description": "The example's name, which setup steps of other routes refer to."},
          "description": {"type": "string", "description": "What it shows."},
          "format": {"type": "string", "description": "The response format it asks for."},
          "args": {"description": "Its arguments; a text `$<route id>/<member>` stands for that member of a setup step's answer."},
          "setup": {"type": "array", "description": "Requests run first, in order.", "items": {
            "type": "object", "required": ["route", "example", "args"],
            "properties": {
              "route": {"type": "string", "description": "The id of the route to run."},
              "example": {"type": "string", "description": "The name of that route's example; empty for its first."},
              "args": {"description": "Arguments over the example's own."}}}}}}},
      "errors": {"type": "array", "description": "Every error status the route answers with, including those its base class adds.", "items": {
        "type": "object", "required": ["status", "code", "when"],
        "properties": {
          "status": {"type": "integer", "description": "The HTTP status."},
          "code": {"type": "string", "description": "The error body's `code`; empty when the body carries none."},
          "when": {"type": "string", "description": "When it is answered."}}}},
      "error_format": {"enum": ["Plain", "OpenAi", "Anthropic"], "description": "The shape of its error bodies."},
      "request_format": {"enum": ["Raw", "Json", "OptionalJson", "Form"], "description": "How its body is parsed."},
      "quiet_log": {"type": "boolean", "description": "Whether the route is left out of the access log."}}}})";

class RouteListRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    RouteSpec spec() const override {
        return RouteSpec{
            .id = "internal.routes",
            .methods = {"GET"},
            .paths = {"routes"},
            .prefixes = PathScope::Internal,
            .summary = "List every route's specification",
            .description =
                "Returns the specification of every HTTP route `nimbarid` serves, in registration order: its URLs, "
                "arguments, the schema of each response format, and its example requests.",
            .notes = {"The documentation tool reads this endpoint to generate the API reference, including this page. "
                      "For the "
                      "meaning of each field, see Route base classes."},
            .args = {kRouteIdArg},
            .responses = {{ResponseFormat::Json, json::parse(kRouteListSchema)}},
            .examples = {RouteExample{.args = {{"id", "internal.telemetry_flush"}}}},
            .error_format = ErrorFormat::Plain,
            .request_format = RequestFormat::Raw};
    }

    void handle(RouteRequest& request, httplib::Response& response) override {
        nlohmann::ordered_json routes =
            ctx->route_registry ? ctx->route_registry->describe_all() : nlohmann::ordered_json::array();
        if (request.has_arg(kRouteIdArg)) {
            const json& wanted = request.get(kRouteIdArg);
            const std::string id = wanted.is_string() ? wanted.get<std::string>() : "";
            nlohmann::ordered_json chosen = nlohmann::ordered_json::array();
            for (auto& route : routes) {
                const auto it = route.find("id");
                const std::string route_id = it != route.end() && it->is_string() ? it->get<std::string>() : "";
                if (route_id == id) chosen.push_back(std::move(route));
            }
            routes = std::move(chosen);
        }
        response.status = 200;
        response.set_content(routes.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                             "application/json");
    }
};

}  // namespace

std::unique_ptr<ApiRoute> make_route_list_route(ServerContext* ctx) { return std::make_unique<RouteListRoute>(ctx); }

}  // namespace nimbo
