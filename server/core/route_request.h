#pragma once
// One HTTP request bound to a route's documented arguments.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/backends/call_record.h"
#include "server/core/arriving_body.h"
#include "server/core/route_decision.h"
#include "server/core/route_spec.h"
#include "server/models/store/model_match.h"

namespace httplib {
struct MultipartFormData;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo {

class ApiRoute;

struct RouteRequest {
    // `arriving`: the body as the framework read it, and its paths.
    RouteRequest(const httplib::Request& http_request, const RouteSpec& route_spec,
                 ArrivingBody arriving = ArrivingBody());
    RouteRequest(RouteRequest&&) = default;
    RouteRequest& operator=(RouteRequest&&) = default;
    ~RouteRequest();

    const httplib::Request* request;
    const RouteSpec* spec;
    nlohmann::json body;                               // null until parsed or bound
    nlohmann::json params = nlohmann::json::object();  // path and query values, typed by their schemas
    std::string model;                                 // resolved model name of a model route
    // What the request carries down to the child: its cancellation, its
    // client's connection, what the model route read of `model`
    // (call.looked_up(model)), the server the load check found (empty when the
    // check loaded the model) and the body's decision. Handed by reference to
    // the router's and the backends' calls that serve the request.
    CallRecord call;
    bool skip_load = false;                              // validate chose a model that is already loaded
    std::optional<RouterDispatchResult> route_dispatch;  // set when a routing collection chose the model
    // What stands beside body and decides its paths: the long strings that
    // stayed in the request's text, whether body still reads as that text,
    // what is sent in its place. A route that changes body itself says so
    // (arriving.changed()).
    ArrivingBody arriving;

    // The capture groups of the matched route pattern, group 1 first.
    std::vector<std::string> path_groups;
    // Set by collect_params when a path text does not fit its schema.
    std::string invalid_path_message;

    // Fills params from the path groups and the query string.
    void collect_params();

    // Checks and binds the route's declared arguments; on false an error answer has
    // been written. query_only binds Query arguments alone and demands nothing.
    bool bind_arguments(httplib::Response& response, bool query_only);

    // The argument's value (params for Query and Path, body otherwise), or null.
    const nlohmann::json& get(const RouteArg& arg) const;
    // Whether the argument's container has a member of its name (no aliases).
    bool has_arg(const RouteArg& arg) const;
    // The uploaded part whose field name is the argument's name or an alias.
    const httplib::MultipartFormData* find_file(const RouteArg& arg) const;
    // Puts the long strings in place of their stand-ins in body, for a route
    // that reads or changes their content; nothing without long strings.
    void materialize_body() { arriving.materialize(body); }
};

// For the Form request format: builds body from the form's text fields,
// then binds. On false an error answer has been written.
bool read_multipart_form(const ApiRoute& route, RouteRequest& request, httplib::Response& response);

}  // namespace nimbo
