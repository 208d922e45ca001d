#pragma once
// Omni collections: a chat request naming a "collection.omni" model runs the
// collection's tool-calling loop instead of a plain completion. The loop
// comes with the jobs and collections subsystem; until then such a request
// is refused with 501.

#include <string>

#include "server/server_context.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

struct RouteRequest;

// True when the model's recipe is "collection.omni"; lookup failures are
// logged and give false.
bool is_omni_collection(const ServerContext& context, const std::string& model);

// Answers the chat request of an omni collection itself.
void run_omni_collection(const ServerContext& context, RouteRequest& request, httplib::Response& response);

}  // namespace nimbo
