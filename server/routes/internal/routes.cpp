// GET /internal/routes: the description of every route the server serves,
// in registration order; the API reference is generated from it.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "server/core/route_registry.h"
#include "server/core/route_schemas.h"
#include "server/routes/internal/internal_routes.h"

namespace nimbo {

namespace {

// Serves the registry's description of its routes as one JSON array, and describes this route in
// the same form. The schema constants build up from the rows of each list to kRouteListSchema,
// which route_list_spec() gives as the response schema. For a request, handle_route_list() takes
// the whole list from the registry, narrows it when the `id` argument is present and writes it
// out. No code here compares the answer with the schema, so a member added to the registry's
// description has to be added to the row schemas by hand.
const RouteArg kRouteIdArg =
    query_arg("id", kStringSchema, "Return only the route with this id, such as `nimbari.health`.");

// The route description format, member by member: the route's own response
// schema, each list's element first.
const json kArgRowSchema = object_schema(
    {{"name", described(kStringSchema, "The argument's name.")},
     {"in", described(enum_schema({"JsonBody", "Query", "Path", "Form"}), "Where the argument is read from.")},
     {"schema", described(json::object(), "The JSON Schema its value is checked against; null for no check.")},
     {"required", described(kBooleanSchema, "Whether a request must carry it.")},
     {"supported", described(enum_schema({"available", "partial", "not_available"}), "How far the server honours it.")},
     {"description", described(kStringSchema, "What it means, in Markdown.")},
     {"aliases", described(kStringArraySchema, "Other names accepted for it.")},
     {"forwarded", described(kBooleanSchema, "Whether it is handed to the backend as sent, unchecked.")}},
    {"name", "in", "schema", "required", "supported", "description", "aliases", "forwarded"});

// `schema` is given an empty JSON Schema, which accepts any value. It has to, because the member
// may be null, and a plain object type would refuse that.
const json kResponseRowSchema = object_schema(
    {{"format", described(enum_schema({"Json", "JsonLines", "EventStream", "Text", "Binary", "BinaryStream", "Empty"}),
                          "How the body is written.")},
     {"schema",
      described(json::object(), "The JSON Schema of the body, or of each line or event; null when it has none.")}},
    {"format", "schema"});

// Constants in one source file are initialised from top to bottom, so this one must stay above
// kExampleRowSchema, which reads it while being built.
const json kSetupStepSchema =
    object_schema({{"route", described(kStringSchema, "The id of the route to run.")},
                   {"example", described(kStringSchema, "The name of that route's example; empty for its first.")},
                   {"args", described(json::object(), "Arguments over the example's own.")}},
                  {"route", "example", "args"});

// An example can depend on earlier answers: after a setup step that ran `nimbari.health`, the text
// `$nimbari.health/status` in `args` stands for the `status` member of that step's answer.
const json kExampleRowSchema = object_schema(
    {{"name", described(kStringSchema, "The example's name, which setup steps of other routes refer to.")},
     {"description", described(kStringSchema, "What it shows.")},
     {"format", described(kStringSchema, "The response format it asks for.")},
     {"args",
      described(json::object(),
                "Its arguments; a text `$<route id>/<member>` stands for that member of a setup step's answer.")},
     {"setup", described(array_schema(kSetupStepSchema), "Requests run first, in order.")}},
    {"name", "description", "format", "args", "setup"});

// All three members are required, so an error without a code still carries the member, with an
// empty text.
const json kErrorRowSchema =
    object_schema({{"status", described(kIntegerSchema, "The HTTP status.")},
                   {"code", described(kStringSchema, "The error body's `code`; empty when the body carries none.")},
                   {"when", described(kStringSchema, "When it is answered.")}},
                  {"status", "code", "when"});

// The list of names after the members says which must be present. It repeats all of them, so a
// reader of the answer need not test for any; a new member needs an entry in both places.
const json kRouteRowSchema = object_schema(
    {{"id",
      described(kStringSchema, "The route's identifier: its family, a dot and its name, such as `nimbari.health`.")},
     {"methods", described(kStringArraySchema, "The HTTP methods it answers.")},
     {"paths", described(kStringArraySchema, "Its paths under its prefixes; `{name}` is a path argument.")},
     {"prefixes", described(enum_schema({"Quad", "Internal", "Root"}),
                            "`Quad` serves each path under `/v1/` and older prefixes kept for existing clients; "
                            "`Internal` under `/internal/`; `Root` as written.")},
     {"summary", described(kStringSchema, "One line on what it does.")},
     {"modality",
      described(kStringSchema, "The kind of model it serves, such as `llm` or `image`; empty for management routes.")},
     {"description", described(kStringSchema, "What it does, in Markdown.")},
     {"notes", described(kStringArraySchema, "Further remarks, in Markdown.")},
     {"experimental", described(kBooleanSchema, "Whether its interface may still change.")},
     {"args", described(array_schema(kArgRowSchema), "Its documented arguments.")},
     {"responses", described(array_schema(kResponseRowSchema), "Each response format with its schema.")},
     {"examples", described(array_schema(kExampleRowSchema), "Example requests, with the steps that prepare them.")},
     {"errors", described(array_schema(kErrorRowSchema),
                          "Every error status the route answers with, including those its base class adds.")},
     {"error_format", described(enum_schema({"Plain", "OpenAi", "Anthropic"}), "The shape of its error bodies.")},
     {"request_format", described(enum_schema({"Raw", "Json", "OptionalJson", "Form"}), "How its body is parsed.")},
     {"quiet_log", described(kBooleanSchema, "Whether the route is left out of the access log.")}},
    {"id", "methods", "paths", "prefixes", "summary", "modality", "description", "notes", "experimental", "args",
     "responses", "examples", "errors", "error_format", "request_format", "quiet_log"});

// The answer stays an array when `id` narrows it to one route or none, so this one schema fits
// both forms of the request.
const json kRouteListSchema =
    described(array_schema(kRouteRowSchema), "Every route's specification, in registration order.");

// No errors are listed because the handler writes none of its own: an id that matches nothing
// gives an empty array, not a 404.
RouteSpec route_list_spec() {
    return RouteSpec{.id = "internal.routes",
                     .methods = {"GET"},
                     .paths = {"routes"},
                     .prefixes = PathScope::Internal,
                     .args = {kRouteIdArg},
                     .responses = {{ResponseFormat::Json, kRouteListSchema}},
                     .error_format = ErrorFormat::Plain,
                     .request_format = RequestFormat::Raw};
}

// Filtering works on the finished list, so a route looks the same whether it was asked for alone
// or with the others. ordered_json keeps members in the order they were added, where plain json
// would sort them by name.
void handle_route_list(ServerContext* ctx, RouteRequest& request, httplib::Response& response) {
    // Without a registry the answer is an empty array with status 200.
    nlohmann::ordered_json routes =
        ctx->route_registry ? ctx->route_registry->describe_all() : nlohmann::ordered_json::array();
    if (request.has_arg(kRouteIdArg)) {
        const json& wanted = request.get(kRouteIdArg);
        // get<std::string>() throws on a value of another type, so the type is tested first.
        const std::string id = wanted.is_string() ? wanted.get<std::string>() : "";
        nlohmann::ordered_json chosen = nlohmann::ordered_json::array();
        // The reference is not const because a matching entry is moved out, not copied. With
        // `id=internal.routes`, this route's entry moves to `chosen` and the others stay behind.
        // The loop does not stop at a match, so entries sharing an id would all be returned.
        for (auto& route : routes) {
            const auto it = route.find("id");
            const std::string route_id = it != route.end() && it->is_string() ? it->get<std::string>() : "";
            if (route_id == id) chosen.push_back(std::move(route));
        }
        // Drops the old list together with its moved-from entries, which must not be read again.
        routes = std::move(chosen);
    }
    response.status = 200;
    // The -1 gives compact output. The `replace` handler turns invalid UTF-8 into the replacement
    // character; the default handler would throw and lose the whole answer.
    response.set_content(routes.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                         "application/json");
}

}  // namespace

RouteRecord make_route_list_route() { return {.spec = route_list_spec(), .handle = handle_route_list}; }

}  // namespace nimbo
