#pragma once
// The documented errors of the gateway routes (the Anthropic-style messages
// route and the Ollama-style routes) and the writers of their backend and
// residency-conflict errors.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"
#include "server/service_errors.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class RouterResidencyConflictException;

inline const RouteErrorDoc kGatewayLoadError{
    ErrorKind::NotFound, "", "`model` names no model in the registry, so there is nothing to load; pull it first"};
inline const RouteErrorDoc kGatewayLoadFailedError{
    ErrorKind::Internal, "",
    "`model` exists but fails to load for another reason than a residency conflict, such as a failed download or a "
    "backend that does not start; the load failure's own status replaces this one (400 when the backend refuses the "
    "model, 409 when every slot of its type is pinned)"};
inline const RouteErrorDoc kGatewayBackendError{
    500, "", "The backend reports an error of its own, or answers with a status that is no client error"};
inline const RouteErrorDoc kGatewayRefusedError{
    400, "",
    "The backend refuses the request as the client's mistake (a 4xx of its own), such as an input longer than the "
    "model's context"};
inline const RouteErrorDoc kGatewayUnknownModelError{
    ErrorKind::NotFound, "", "`model` names no model in the registry, or one filtered out on this system"};

// The 409 residency conflict, the 404 unknown model, then the other load
// failures.
std::vector<RouteErrorDoc> gateway_load_error_docs();

// False, writing nothing, when the answer has no "error"; otherwise logs it
// and answers {"error": message}: 400 when the backend reported a client
// error (4xx), else 500. The message is that of backend_stream_error_message,
// so an "error" of any JSON type is answered.
bool write_ollama_backend_error(const nlohmann::json& answer, httplib::Response& response);

// 409 with the code and type "router_residency_conflict" and the exception's
// message, in the Anthropic shape or (any other format) flat:
// {"code", "error": message, "type"}.
void write_residency_conflict_error(const RouterResidencyConflictException& error, ErrorFormat format,
                                    httplib::Response& response);

}  // namespace nimbo
