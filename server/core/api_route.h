#pragma once
// The base classes of every HTTP route. A route declares its RouteSpec and
// implements handle; a model route implements validate and run, and the
// framework resolves the model name and loads the model in between.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/backend_replies.h"
#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/core/route_helpers.h"
#include "server/core/route_request.h"
#include "server/core/route_spec.h"
#include "server/core/schema_checks.h"
#include "server/server_context.h"
#include "server/utils/forwarded_body.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo {

class ApiRoute {
public:
    explicit ApiRoute(ServerContext* context) : ctx(context) {}
    virtual ~ApiRoute() = default;
    ApiRoute(const ApiRoute&) = delete;
    ApiRoute& operator=(const ApiRoute&) = delete;

    virtual RouteSpec spec() const = 0;
    virtual void handle(RouteRequest& request, httplib::Response& response) = 0;

    // Parses the body by the route's declared request format, binds the arguments and
    // calls handle. path_groups: the capture groups when the request did not
    // come through the HTTP server's own matching.
    void dispatch(const RouteSpec& spec, const httplib::Request& request, httplib::Response& response,
                  const std::vector<std::string>* path_groups = nullptr);

    // dispatch for a request whose body is read here, through `reader`: a
    // body that names a model body_forward_target places goes on to it as it
    // arrives (server/core/arriving_body.h).
    void dispatch_arriving(const RouteSpec& spec, const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader);
    // Where a body whose top-level "model" is `model`, as the client wrote
    // it, may go on unchanged while it arrives: none unless the route sends
    // such a body on as it came.
    virtual std::optional<utils::ForwardedBody::Target> body_forward_target(const std::string& model) const;

    // True when the request middleware grants the request admin rights.
    bool is_admin(const RouteRequest& request) const;

    // The admin gate in front of changes to backend arguments and collection
    // manifest sources, applied to the body or to an explicit document. On
    // false a 403 answer has been written and the route must return.
    bool require_admin_for_overrides(RouteRequest& request, httplib::Response& response) const;
    bool require_admin_for_overrides(RouteRequest& request, httplib::Response& response,
                                     const nlohmann::json& document) const;

    ServerContext* ctx;

private:
    struct DispatchInput {
        const std::vector<std::string>* path_groups = nullptr;
        std::unique_ptr<utils::ForwardedBody> forwarded;
    };
    void dispatch_bound(const RouteSpec& spec, const httplib::Request& request, httplib::Response& response,
                        DispatchInput input);
};

class ModelRoute : public ApiRoute {
public:
    using ApiRoute::ApiRoute;

    // Resolves the model, validates, loads the model, runs; exceptions become
    // answers through write_exception.
    void handle(RouteRequest& request, httplib::Response& response) final;

    virtual const RouteArg& model_arg() const { return kModelArg; }
    virtual bool validate(RouteRequest& request, httplib::Response& response);
    virtual void run(RouteRequest& request, httplib::Response& response) = 0;
    virtual void write_exception(const std::exception& error, httplib::Response& response);
    // {kind, operation} of the request's telemetry span; an empty kind opens none.
    virtual std::pair<std::string, std::string> span_kind() const { return {}; }
};

// A model route whose request is a multipart form, so its model is a form field.
class FormModelRoute : public ModelRoute {
public:
    using ModelRoute::ModelRoute;

    const RouteArg& model_arg() const final { return kFormModelArg; }
};

// The 409 answer to a RouterResidencyConflictException.
void write_residency_conflict(const std::exception& error, httplib::Response& response);

}  // namespace nimbo
