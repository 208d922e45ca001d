#pragma once
// The OpenAI-style image routes: generations, edits, variations and upscale,
// each under the four version prefixes.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/core/route_record.h"

namespace nimbo {

class RouteRegistry;
class WrappedServer;
struct BackendServerArgs;
struct ServerContext;

// Makes the short-lived backend server an upscale runs on; null when the
// recipe has none. The default is the backend registry's factory.
using UpscaleServerFactory =
    std::function<std::unique_ptr<WrappedServer>(const std::string& recipe, const BackendServerArgs& args)>;

RouteRecord make_images_generations_route();
RouteRecord make_images_edits_route();
RouteRecord make_images_variations_route();
RouteRecord make_images_upscale_route(UpscaleServerFactory factory = {});

// Adds generations, edits, variations and upscale, in that order.
void register_openai_image_routes(RouteRegistry& registry, ServerContext* ctx);

}  // namespace nimbo
