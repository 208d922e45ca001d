#pragma once
// The base classes of every HTTP route. A route is most often a record
// (server/core/route_record.h), which the registry makes into one of these; a
// route that keeps state of its own declares its RouteSpec and implements
// handle; a model route implements validate and run, and the framework
// resolves the model name and loads the model in between.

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
#include "server/core/route_record.h"
#include "server/core/route_request.h"
#include "server/core/route_spec.h"
#include "server/core/schema_checks.h"
#include "server/server_context.h"
#include "server/utils/http/forwarded_body.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbo {

class ApiRoute {
public:
    explicit ApiRoute(ServerContext* context, FailureReply failure = {}) : ctx(context), failure_(failure) {}
    virtual ~ApiRoute() = default;
    ApiRoute(const ApiRoute&) = delete;
    ApiRoute& operator=(const ApiRoute&) = delete;

    virtual RouteSpec spec() const = 0;
    virtual void handle(RouteRequest& request, httplib::Response& response) = 0;

    // Parses the body by the route's declared request format, binds the arguments and
    // calls handle; a failure escaping handle is answered by write_exception.
    // path_groups: the capture groups when the request did not come through
    // the HTTP server's own matching; `caller`: the record of the call that
    // made the request in process (open_call_record), null for one from the front.
    void dispatch(const RouteSpec& spec, const httplib::Request& request, httplib::Response& response,
                  const std::vector<std::string>* path_groups = nullptr, const CallRecord* caller = nullptr);

    // dispatch for a request whose body is read here, through `reader`: a
    // body that names a model body_forward_target places goes on to it as it
    // arrives (server/core/arriving_body.h).
    void dispatch_arriving(const RouteSpec& spec, const httplib::Request& request, httplib::Response& response,
                           const httplib::ContentReader& reader);
    // Where a body whose top-level "model" is `model`, as the client wrote
    // it, may go on unchanged while it arrives: none unless the route sends
    // such a body on as it came.
    virtual std::optional<utils::ForwardedBody::Target> body_forward_target(const std::string& model) const;

    // The admin checks below, with the route's context.
    bool is_admin(const RouteRequest& request) const;
    bool require_admin_for_overrides(RouteRequest& request, httplib::Response& response) const;

    // write_exception_reply with the route's FailureReply.
    bool write_exception(const RouteRequest& request, const std::exception& error, httplib::Response& response) const;

    ServerContext* ctx;

private:
    // A body on the paths the context allows.
    ArrivingBody arriving_body() const;
    // The steps of dispatch once the body is read.
    struct Bound {
        const RouteSpec& spec;
        const std::vector<std::string>* path_groups = nullptr;
        const CallRecord* caller = nullptr;
    };
    void dispatch_bound(const Bound& bound, const httplib::Request& request, httplib::Response& response,
                        ArrivingBody body);

    FailureReply failure_;
};

class ModelRoute : public ApiRoute {
public:
    // A model route's failures carry their message: plain unless the reply says otherwise.
    explicit ModelRoute(ServerContext* context, FailureReply failure = kPlainErrorReply) : ApiRoute(context, failure) {}

    // Resolves the model, validates, loads the model, runs; exceptions become
    // answers through write_exception.
    void handle(RouteRequest& request, httplib::Response& response) final;

    virtual const RouteArg& model_arg() const { return kModelArg; }
    virtual bool validate(RouteRequest& request, httplib::Response& response);
    virtual void run(RouteRequest& request, httplib::Response& response) = 0;
    // {kind, operation} of the request's telemetry span; an empty kind opens none.
    virtual std::pair<std::string, std::string> span_kind() const { return {}; }
};

// True when the request middleware grants the request admin rights.
bool is_admin(ServerContext* ctx, const RouteRequest& request);

// The admin gate in front of changes to backend arguments and collection
// manifest sources, applied to the body or to an explicit document. On
// false a 403 answer has been written and the route must return.
bool require_admin_for_overrides(ServerContext* ctx, RouteRequest& request, httplib::Response& response);
bool require_admin_for_overrides(ServerContext* ctx, RouteRequest& request, httplib::Response& response,
                                 const nlohmann::json& document);

// Answers a failure whose kind has a status other than 500 from the kind
// (write_kind_error in the route's error format, with the message given or
// the failure's own; a residency conflict with its own body) and returns
// true; false for any other failure.
bool answer_by_kind(const RouteRequest& request, const std::exception& error, httplib::Response& response,
                    const std::string* message = nullptr);

// The answer to a failure the route caught: answer_by_kind, else the
// fallback record in the route's error format (the OpenAI shape with the
// type given); the message as given in both.
void write_failure(const RouteRequest& request, const std::exception& error, httplib::Response& response,
                   const RouteErrorDoc& fallback, const std::string& message,
                   const char* openai_type = "invalid_request_error");

// The answer of a route whose failures are answered as `failure` says to one
// that escapes its handler: answer_by_kind, else as `failure` says; false when
// that is a bare 500, which the HTTP server's exception handler then writes.
bool write_exception_reply(const RouteRequest& request, const std::exception& error, httplib::Response& response,
                           const FailureReply& failure);

// The HTTP status of a failure: its kind's, or 500 for one without a kind.
int failure_status(const std::exception& error);

// The route of a record, answering with the record's handler, or with the
// model steps around its run (a ModelRoute); throws std::logic_error for a
// record with neither or both.
std::unique_ptr<ApiRoute> make_record_route(RouteRecord record, ServerContext* ctx);

// The 409 answer to a RouterResidencyConflictException.
void write_residency_conflict(const std::exception& error, httplib::Response& response);

}  // namespace nimbo
