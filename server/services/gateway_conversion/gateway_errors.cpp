/*
 * Turns a backend's error object or a residency conflict into the HTTP answer of a gateway route
 * and notes the failure for the request's record. The backend's status only chooses between two
 * documented errors, while the conflict has one fixed status and a body shaped by the caller's
 * format.
 */
#include "server/services/gateway_conversion/gateway_errors.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/backend_replies.h"
#include "server/core/error_bodies.h"
#include "server/core/route_docs.h"
#include "server/front/request_context.h"
#include "server/service_errors.h"
#include "server/services/gateway_conversion/openai_stream_relay.h"
#include "server/utils/log/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

// Invalid UTF-8 is replaced, as the default handler would make dump throw while an error is being
// written.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::vector<RouteErrorDoc> gateway_load_error_docs() {
    return {kResidencyConflictError, kGatewayLoadError, kGatewayLoadFailedError};
}

bool write_ollama_backend_error(const json& answer, httplib::Response& response) {
    // A false return leaves the response untouched, so the caller can go on to convert the answer.
    // Only the presence of the key counts: an "error" of null is answered as a failure too.
    if (!answer.is_object()) return false;
    const auto error = answer.find("error");
    if (error == answer.end()) return false;
    const int status = backend_error_status(answer, kGatewayBackendError.status);
    // A backend's 413 is thus answered as 400 and its 503 as 500; the exact status is not passed
    // on.
    const bool refused = status >= 400 && status < 500;
    write_plain_error(response, refused ? kGatewayRefusedError : kGatewayBackendError,
                      backend_stream_error_message(*error));
    // The answer's record gives the backend's whole error.
    note_request_failure((refused ? "Backend refused the request: " : "Backend returned error: ") + compact(*error));
    return true;
}

void write_residency_conflict_error(const RouterResidencyConflictException& error, ErrorFormat format,
                                    httplib::Response& response) {
    const std::string& code = kResidencyConflictError.code;
    json body;
    if (format == ErrorFormat::Anthropic) {
        body = {{"type", "error"}, {"error", {{"code", code}, {"message", error.message()}, {"type", code}}}};
    } else {
        body = {{"code", code}, {"error", error.message()}, {"type", code}};
    }
    note_request_failure(error.message());
    response.status = kResidencyConflictError.status;
    response.set_content(compact(body), "application/json");
}

}  // namespace nimbo
