#pragma once
// The static description of a route: what the registry mounts, what the
// binder checks and what the route list publishes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/service_errors.h"

namespace nimbo {

// The JSON type of route records and handlers, named once for every route.
using json = nlohmann::json;

enum class ArgIn : int { JsonBody = 0, Query = 1, Path = 2, Form = 3 };
enum class ResponseFormat : int {
    Json = 0,
    JsonLines = 1,
    EventStream = 2,
    Text = 3,
    Binary = 4,
    BinaryStream = 5,
    Empty = 6
};
enum class RequestFormat : int { Raw = 0, Json = 1, OptionalJson = 2, Form = 3 };
enum class ErrorFormat : int { Plain = 0, OpenAi = 1, Anthropic = 2 };
enum class PathScope : int { Quad = 0, Internal = 1, Root = 2 };
enum class Support : int { Available = 0, Partial = 1, NotAvailable = 2 };

// JSON names of the enumerators; a value outside the list gives "".
std::string to_string(ArgIn value);
std::string to_string(ResponseFormat value);
std::string to_string(RequestFormat value);
std::string to_string(ErrorFormat value);
std::string to_string(PathScope value);
std::string to_string(Support value);

struct RouteArg {
    std::string name{};
    ArgIn in = ArgIn::JsonBody;
    nlohmann::json schema{};  // null: no constraint
    bool required = false;
    Support supported = Support::Available;
    std::string description{};
    std::vector<std::string> aliases{};
    bool forwarded = false;  // handed on to the backend as sent; never checked
};

// What an argument row sets beyond its name, place, schema and description.
struct ArgTraits {
    bool required = false;
    Support supported = Support::Available;
    std::vector<std::string> aliases{};
    bool forwarded = false;
};

// Makes an argument row in one call, read from the JSON body, the query, the
// path or a form part: body_arg("seed", kIntegerSchema, "...", {.forwarded = true}).
struct ArgMaker {
    ArgIn in = ArgIn::JsonBody;
    RouteArg operator()(std::string name, nlohmann::json schema, std::string description, ArgTraits traits = {}) const;
};
inline constexpr ArgMaker body_arg{ArgIn::JsonBody}, query_arg{ArgIn::Query}, path_arg{ArgIn::Path},
    form_arg{ArgIn::Form};

struct ArgChecks;

// The status of a documented error: a number, or the status the kind table
// gives a kind, for an error that is answered by its kind.
struct ErrorStatus {
    constexpr ErrorStatus(std::int32_t status = 0) : value(status) {}
    constexpr ErrorStatus(ErrorKind kind) : value(http_status(kind)) {}
    constexpr operator std::int32_t() const { return value; }

    std::int32_t value;
};

struct RouteErrorDoc {
    ErrorStatus status = 0;
    std::string code;  // empty: bodies carry no code
    std::string when;
};

struct RouteResponseDoc {
    ResponseFormat format = ResponseFormat::Json;
    nlohmann::json schema;
};

struct RouteExampleStep {
    std::string route{};
    std::string example{};
    nlohmann::json args{};
};

struct RouteExample {
    std::string name{};
    std::string description{};
    ResponseFormat format = ResponseFormat::Json;
    nlohmann::json args{};
    std::vector<RouteExampleStep> setup{};
};

struct RouteSpec {
    std::string id{};
    std::vector<std::string> methods{};
    std::vector<std::string> paths{};
    PathScope prefixes = PathScope::Quad;
    std::string summary{};
    std::string modality{};
    std::string description{};
    std::vector<std::string> notes{};
    bool experimental = false;
    std::vector<RouteArg> args{};
    std::vector<RouteResponseDoc> responses{};
    std::vector<RouteExample> examples{};
    std::vector<RouteErrorDoc> errors{};
    ErrorFormat error_format = ErrorFormat::Plain;
    RequestFormat request_format = RequestFormat::Json;
    bool quiet_log = false;
    // A large JSON body keeps its long strings in its text (ArrivingBody::long_strings):
    // for a route that sends them on as they came and materializes what it reads.
    bool long_strings_in_text = false;
    // The arguments read once for binding (compile_arg_checks), set by the
    // registry; null: binding reads each argument's schema as written.
    std::shared_ptr<const ArgChecks> arg_checks{};
};

// The published description: sixteen keys in a fixed order, none omitted.
nlohmann::ordered_json route_spec_to_json(const RouteSpec& spec);

// Every element of every list, in order; duplicates stay.
std::vector<RouteErrorDoc> concat_error_docs(const std::vector<std::vector<RouteErrorDoc>>& lists);

}  // namespace nimbo
