#pragma once
// The one table of every HTTP route: checked when added, mounted under its
// scope on every HTTP server, dispatched in process, described as JSON.

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backends/call_record.h"
#include "server/core/route_record.h"
#include "server/core/route_spec.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace nimbo {

class ApiRoute;
struct ServerContext;

class RouteRegistry {
public:
    struct Entry;

    RouteRegistry();
    ~RouteRegistry();
    RouteRegistry(const RouteRegistry&) = delete;
    RouteRegistry& operator=(const RouteRegistry&) = delete;

    // Checks and registers the route; throws std::logic_error naming the
    // route when its definition is faulty (the registry is then unchanged):
    // among others a method other than GET, POST, PUT and DELETE, and a
    // method and path another route serves already.
    void add(std::unique_ptr<ApiRoute> route);
    // The same for the route of a record, answering with the context; a record
    // needs its handler or its model steps' run, not both.
    void add(RouteRecord record, ServerContext* context);
    // Adds the route of each record with the context, in this order.
    void add_all(ServerContext* context, std::initializer_list<RouteMaker*> records);

    // Throws std::logic_error naming resources/route_table.json and the route
    // when an entry of the table names none of the routes added, or one of
    // them has no entry: the server's registry, once every route is added.
    void check_route_table() const;

    // Installs every method and full path of every route on the server.
    void mount(httplib::Server& server) const;

    // Serves a request built in process by `caller` (whose record the route
    // takes its cancellation from) by the first matching route; false when
    // none matches (the response is untouched).
    bool dispatch(const httplib::Request& request, httplib::Response& response,
                  const CallRecord& caller = CallRecord::none()) const;

    // The description of the route that serves the method and path, or null.
    const RouteSpec* find_spec(const std::string& method, const std::string& path) const;

    // True for the literal full paths of routes that are not logged.
    bool is_quiet_path(const std::string& path) const;

    // route_spec_to_json of every route, in registration order.
    nlohmann::ordered_json describe_all() const;

    static std::vector<std::string> path_parameter_names(const std::string& path_template);
    static std::string path_template_to_pattern(const RouteSpec& spec, const std::string& path_template);
    static std::vector<std::string> expand_scoped_paths(const RouteSpec& spec, const std::string& path);
    // The pattern that matches `pattern` after any prefix of the route's
    // scope, as the library is handed it: the library tries its patterns one
    // by one, so a path takes one try instead of one per prefix.
    static std::string scoped_pattern(const RouteSpec& spec, const std::string& pattern);
    static void method_not_allowed_handler(const httplib::Request& request, httplib::Response& response);

private:
    // The first route that serves the method and path, with the path's groups.
    const Entry* match(const std::string& method, const std::string& path, std::vector<std::string>* groups) const;

    std::vector<std::shared_ptr<Entry>> entries_;
    std::set<std::string> quiet_paths_;
    // "<method> <full pattern>" of every route's paths, to its id.
    std::map<std::string, std::string> addresses_;
};

}  // namespace nimbo
