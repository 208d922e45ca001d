/*
 * Registers the image routes: three makers go in as a list, while upscale's, which takes a factory
 * parameter, is called here with its default.
 */
#include "server/routes/openai/images/image_routes.h"

#include "server/core/api_route.h"
#include "server/core/route_registry.h"

namespace nimbo {

void register_openai_image_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add_all(ctx, {make_images_generations_route, make_images_edits_route, make_images_variations_route});
    registry.add(make_images_upscale_route(), ctx);
}

}  // namespace nimbo
