#pragma once
// A route declared as data: its description, how its failures are answered
// and the function that answers it. The registry makes the route of a record.
// State kept between requests rides in the handler's captures; a route whose
// state is built from the server's context is an ApiRoute type of its own.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "server/core/route_spec.h"
#include "server/utils/http/forwarded_body.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

struct RouteRequest;
struct ServedModelType;
struct ServerContext;

// How a route answers a failure that escapes its handler and has no kind with
// a status of its own (a failure of a kind answered 500, or one without a kind).
struct FailureReply {
    // false: a failure without a kind is a bare 500 that reveals nothing of it,
    // and one of a kind answered 500 gets the kind's body (write_kind_error);
    // true: both carry their message plain ({"error": message}) unless
    // openai_type is set.
    bool with_message = false;
    // The OpenAI error type of the 500 body, {"error": {"message", "type"}}.
    const char* openai_type = nullptr;
    // With a record, a JSON library failure is answered with it instead:
    // "Invalid JSON: <what>" in the OpenAI shape, type "invalid_request_error".
    const RouteErrorDoc* json_failure = nullptr;
};

// The 500 body {"error": message}.
inline constexpr FailureReply kPlainErrorReply{.with_message = true};
// The 500 body {"error": {"message", "type": "internal_error"}}, and the same with "server_error".
inline constexpr FailureReply kInternalErrorReply{.with_message = true, .openai_type = "internal_error"};
inline constexpr FailureReply kServerErrorReply{.with_message = true, .openai_type = "server_error"};

// Answers a bound request. `ctx` is the server's context the route was
// registered with (null in tests that give none).
using RouteHandler = std::function<void(ServerContext* ctx, RouteRequest& request, httplib::Response& response)>;
// A check before the model is loaded; on false an answer has been written.
using RouteCheck = std::function<bool(ServerContext* ctx, RouteRequest& request, httplib::Response& response)>;
// Where a body whose top-level "model" is `model`, as the client wrote it,
// may go on unchanged while it arrives (ApiRoute::body_forward_target).
using BodyForward =
    std::function<std::optional<utils::ForwardedBody::Target>(const ServerContext* ctx, const std::string& model)>;

// What a model route adds to the framework's steps: the model named by
// model_arg is resolved, a model of another type than `served` is refused,
// `validate` runs, the model is loaded (unless validate set skip_load) and
// `run` answers.
struct ModelSteps {
    RouteHandler run{};
    // The one type of model the route serves, checked before anything is
    // loaded (serves_model_type); null: the route serves models of any type.
    const ServedModelType* served = nullptr;
    RouteCheck validate{};  // empty: every request goes on
    // The argument that names the model; null: the body's "model" (kModelArg).
    const RouteArg* model_arg = nullptr;
    // {kind, operation} of the request's telemetry span; an empty kind opens none.
    std::pair<std::string, std::string> span{};
    // Empty: no body goes on as it arrives; every body is read whole first.
    BodyForward forward{};
};

struct RouteRecord {
    RouteSpec spec{};
    // Answers the request; empty for a model route, which sets model.run.
    RouteHandler handle{};
    FailureReply failure{};
    ModelSteps model{};
};

// How a route file declares its record: `RouteMaker make_a_route, make_b_route;`.
using RouteMaker = RouteRecord();

}  // namespace nimbo
