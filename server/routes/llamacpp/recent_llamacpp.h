#pragma once
// The answer of the llama.cpp routes that name no model (slots, slot actions,
// tokenize): they act on the server the router picks, the most recently used
// one whose backend is alive, and answer what it says.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

class Router;

// The documented errors of the three routes: no model loaded, a most recent
// model that is no llama.cpp model, a backend error, an unexpected failure.
std::vector<RouteErrorDoc> recent_llamacpp_error_docs();

// An answer with "error" with its status (backend_error_status, 500 by
// default), any other 200, each as the compact JSON it came as.
void write_backend_answer(const nlohmann::json& answer, httplib::Response& response);

// Runs `call` and writes its answer: 200 with the JSON as it came; an error
// object with its own status (400 for a server without the capability); 404
// (the kind of a model that is not loaded) "No model loaded for <what>" when
// no server is alive, also when the last
// one went away between the check and the call. A failure `call` throws
// passes to the route (which answers it as kPlainErrorReply says).
void serve(Router& router, httplib::Response& response, const std::string& what,
           const std::function<nlohmann::json()>& call);

}  // namespace nimbo
