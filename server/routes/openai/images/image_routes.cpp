#include "server/routes/openai/images/image_routes.h"

#include "server/core/api_route.h"
#include "server/core/route_registry.h"

namespace nimbo {

std::string openai_python_image_note(const std::string& title, const std::string& method,
                                     const std::vector<std::string>& keywords, const std::string& output) {
    std::string note = "### " + title + R"md(

=== "Python (OpenAI client)"

    ```python
    import base64
    from openai import OpenAI

    client = OpenAI(base_url="http://localhost:13305/v1", api_key="not-needed")

    with open("source_image.png", "rb") as image_file:
        response = client.images.)md" +
                       method + R"md((
            model="Flux-2-Klein-4B",
            image=image_file,
)md";
    for (const std::string& keyword : keywords) note += "            " + keyword + ",\n";
    return note + R"md(        )

    with open(")md" +
           output + R"md(", "wb") as f:
        f.write(base64.b64decode(response.data[0].b64_json))
    ```)md";
}

void register_openai_image_routes(RouteRegistry& registry, ServerContext* ctx) {
    registry.add_all(ctx, {make_images_generations_route, make_images_edits_route, make_images_variations_route});
    registry.add(make_images_upscale_route(), ctx);
}

}  // namespace nimbo
