#pragma once
// The extra inference route group: POST classify (scores for a text against a
// classifier's labels), POST audio/generations (music or sound effects from a
// prompt) and POST 3d/generations (a glTF-binary mesh from an image).

#include <memory>

#include "server/core/api_route.h"
#include "server/server_context.h"

namespace nimbo {

class RouteRegistry;

// Adds classify, then audio/generations, then 3d/generations.
void register_inference_routes(RouteRegistry& registry, ServerContext* context);

}  // namespace nimbo
