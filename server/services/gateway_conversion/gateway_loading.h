#pragma once
// Loading the model of a gateway request (the Anthropic-style messages route
// and the Ollama-style routes), which do not go through the model-route
// machinery, with the error answer in the caller's format.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

struct CallRecord;
struct ServerContext;

// The load of one gateway request: its model, the load options, the format of
// its error answer and, when set, the request's record, which gets the server
// found or loaded for the request's dispatch (Router::chat_completion) and
// whose cancellation stops the backend's install (LoadCancel::caller).
struct GatewayLoad {
    const std::string& model;
    const nlohmann::json& options;
    ErrorFormat format;
    CallRecord* call = nullptr;
};

// True once the model is loaded with the options. Otherwise an answer in the
// given format has been written and the caller returns: 409 for a residency
// conflict; 404 "model '<name>' not found, try pulling it first" for a name
// the model manager does not know (with near names of known models, "model
// '<name>' not found; did you mean '<near>'? GET /v1/models lists the models
// here" instead); for any other failure (a refused model,
// pinned slots, a failed download or start) the loader's own status with the
// failure's message, logged, so a backend that does not start is never
// reported as a missing model.
bool ensure_loaded_for_gateway(const ServerContext& ctx, const GatewayLoad& load, httplib::Response& response);

// For a name the model manager does not know, writes the 404 that
// ensure_loaded_for_gateway answers and returns true: also for a request
// that names a model without loading it.
bool refuse_unknown_gateway_model(const ServerContext& ctx, const std::string& model, ErrorFormat format,
                                  httplib::Response& response);

}  // namespace nimbo
