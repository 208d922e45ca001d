#pragma once
// Omni collections on the chat completions route: a chat request naming a
// "collection.omni" model loads the collection's components and is answered
// by the collection's tool-calling loop (services/collection_orchestrator/)
// instead of one backend: one chat completion object, or chat completion
// chunks as server-sent events when the body's "stream" is true.

#include <string>

#include "server/server_context.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

struct RouteRequest;

// True when the model's recipe is "collection.omni"; an empty or unknown
// name, or a failed lookup (logged at debug level), gives false.
bool is_omni_collection(const ServerContext& context, const std::string& model);
// The same for the request's model, from the record its route looked up
// while that lookup still names it (CallRecord::looked_up).
bool is_omni_collection(const ServerContext& context, const RouteRequest& request);

// Loads the components and writes the whole answer (or starts its event
// stream). Throws "Model not found: <name>" when the collection has gone, and
// the JSON type error for a "stream" member that is not a boolean; a
// component that fails to load is answered with the model loader's error.
void run_omni_collection(const ServerContext& context, RouteRequest& request, httplib::Response& response);

}  // namespace nimbo
