// POST /v1/images/{generations,edits,variations,upscale} over HTTP against an
// image test backend, and the documented records of the four routes.

#include <gtest/gtest.h>

#include "routes/openai/media_route_harness.h"
#include "server/utils/json/json_file.h"
#include "support/image_headers.h"
#include "support/log_capture.h"

using nimbo::ModelInfo;
using nimbo::ModelType;
using nimbo::testing::body_json;
using nimbo::testing::LogCapture;
using nimbo::testing::MediaRouteHarness;
using nimbo::testing::png_header;
using nlohmann::json;

namespace {

// SD-Turbo serves generations, edits and variations through the router. The upscaler has a recipe
// of its own, which the harness's upscale route turns into a test server without the router. Both
// are watched through the script stored under the model's name.
class ImageRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        h.add("SD-Turbo", ModelType::Image);
        // The "upscaling" label is what the upscale route asks for; SD-Turbo lacks it and is
        // refused there.
        h.add("RealESRGAN-x4plus", ModelType::Image, "upscaler-test", {"image", "upscaling"});
    }

    // Takes the items by value because it appends to them. Model and prompt come last, so a test
    // passes just the fields it is about.
    httplib::Result edit(httplib::MultipartFormDataItems items, const std::string& model = "SD-Turbo") {
        items.push_back({"model", model, "", ""});
        items.push_back({"prompt", "Add a red barn", "", ""});
        return h.post_form("/v1/images/edits", items);
    }
    // The last request that reached this model's backend. A refused request leaves the earlier one
    // in place, so check the status before relying on it.
    json sent(const std::string& model = "SD-Turbo") { return h.script(model)->last_request(); }

    MediaRouteHarness h;
};

// Covers the path from the uploaded header to the size in the backend request: probe the image,
// then scale it into the default budget. The JPEG row gives height before width, so it is 2049
// wide and 2048 high and comes out as 2048x2047.
TEST_F(ImageRoutes, AnEditWithoutSizeGetsTheFirstImageScaledIntoThePixelBudget) {
    struct Case {
        std::string image;
        std::string size;
    } cases[] = {
        {png_header(4000, 3000), "2364x1773"},
        {png_header(3000, 4000), "1773x2364"},
        {nimbo::testing::jpeg_image({nimbo::testing::jpeg_frame(0xC2, 2048, 2049)}), "2048x2047"},
        {png_header(1024, 1024), "1024x1024"},
    };
    for (const auto& c : cases) {
        auto result = edit({{"image", c.image, "source.png", "image/png"}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << result->body;
        // The test sets no reply, so this compares with the script's default, passed through as it
        // is.
        EXPECT_EQ(body_json(result), h.script("SD-Turbo")->image_reply);
        EXPECT_EQ(sent()["size"], c.size);
    }
}

TEST_F(ImageRoutes, TheModelsSoftPixelCapBoundsTheDefaultSize) {
    struct Case {
        json cap;
        std::string size;
    } cases[] = {
        {1048576, "1024x1024"}, {1048576.9, "1024x1024"},
        {0, "2048x2048"},       {json::parse("0"), "2048x2048"},  // as a settings file gives it: unsigned
        {-5, "2048x2048"},      {"big", "2048x2048"},
    };
    int number = 0;
    for (const auto& c : cases) {
        // A new name for each row gives each cap its own catalog entry and its own script, so
        // sent(name) cannot show an earlier row's request.
        const std::string name = "capped-" + std::to_string(++number);
        // The recipe here and in the options below is the same. The harness answers for any recipe
        // except "openmoss" with a media test server, so this one needs no real backend.
        ModelInfo model{.name = name, .recipe = "sd-cpp", .type = ModelType::Image};
        model.recipe_options = nimbo::models::RecipeOptions("sd-cpp", {{"soft_pixel_cap", c.cap}});
        // Added to the catalog directly because the harness's add() has no parameter for recipe
        // options.
        h.catalog.add(model);
        auto result = edit({{"image", png_header(2048, 2048), "source.png", "image/png"}}, name);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << result->body;
        EXPECT_EQ(sent(name)["size"], c.size) << c.cap;
    }
}

TEST_F(ImageRoutes, AnEditPassesEveryImageTheMaskAndAnExplicitSizeUnchanged) {
    // Far above the default budget, so the size would be scaled if the explicit one did not take
    // precedence.
    const std::string first = png_header(9000, 9000);
    auto result = edit({{"image[]", first, "a.png", "image/png"},
                        {"image[]", "second", "b.png", "image/png"},
                        {"mask", "\xff\xfe", "mask.png", "image/png"},
                        {"size", "512x512", "", ""},
                        {"n", "2", "", ""}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    const json body = sent();
    EXPECT_EQ(body["size"], "512x512");
    // The form field is the text "2"; the backend gets a number.
    EXPECT_EQ(body["n"], 2);
    EXPECT_EQ(body["prompt"], "Add a red barn");
    // The first image is sent twice: alone as image_data with its filename, and again as the first
    // entry of image_files.
    EXPECT_EQ(body["image_data"], nimbo::utils::base64_encode(first));
    EXPECT_EQ(body["image_filename"], "a.png");
    ASSERT_EQ(body["image_files"].size(), 2u);
    EXPECT_EQ(body["image_files"][1]["data"], nimbo::utils::base64_encode("second"));
    // These bytes are not UTF-8 and could not stand in a JSON string as they are, hence the
    // base64.
    EXPECT_EQ(body["mask_data"], nimbo::utils::base64_encode("\xff\xfe"));
    EXPECT_EQ(body["mask_filename"], "mask.png");

    // A second edit without a mask: the mask members must be absent, not empty, and nothing may
    // remain from the request before.
    ASSERT_EQ(edit({{"image", png_header(10, 10), "a.png", "image/png"}})->status, 200);
    EXPECT_FALSE(sent().contains("mask_data"));
    EXPECT_FALSE(sent().contains("mask_filename"));
}

// A WebP header is not one the probe reads, so the edit still succeeds, but the request carries no
// size member at all and a log line says why.
TEST_F(ImageRoutes, AnEditOfAnUnreadableImageLeavesTheSizeToTheBackend) {
    // Created before the request, since the message is logged while the request is handled.
    LogCapture logs;
    auto result = edit({{"image", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "a.webp", "image/webp"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_FALSE(sent().contains("size"));
    EXPECT_TRUE(logs.contains("Cannot determine source image dimensions; using backend defaults"));
}

TEST_F(ImageRoutes, AnEditWithFilesUnderBothFieldNamesIsRefusedBeforeItLoads) {
    auto result = edit({{"image", png_header(8, 8), "a.png", "image/png"}, {"image[]", "x", "b.png", "image/png"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(body_json(result), json::parse(R"({"error": {"message": "Use either 'image' or 'image[]', not both",
                                                           "type": "invalid_request_error"}})"));
    // A 400 alone would not show when the refusal came; the load count shows that it came before
    // the backend was touched.
    EXPECT_EQ(h.script("SD-Turbo")->loads, 0);
}

// The steps share one backend script: a good answer, a backend error, a missing prompt, then
// values of n outside the range. The reply set in the second step stays in force for the rest.
TEST_F(ImageRoutes, GenerationsPassTheBodyAndTheBackendsAnswer) {
    auto result = h.post_json("/v1/images/generations",
                              {{"model", "SD-Turbo"}, {"prompt", "A lake"}, {"response_format", "url"}, {"n", 10}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(body_json(result), h.script("SD-Turbo")->image_reply);
    EXPECT_EQ(h.script("SD-Turbo")->last_operation(), "image_generations");
    EXPECT_EQ(sent()["response_format"], "url");

    const json error = {{"error", {{"message", "nope"}, {"type", "unsupported_operation"}}}};
    h.script("SD-Turbo")->image_reply = error;
    result = h.post_json("/v1/images/generations", {{"model", "SD-Turbo"}, {"prompt", "A lake"}});
    ASSERT_TRUE(result);
    // Unlike the transcription route, which answers 400 for this error type, an image generation
    // turns it into 500. The error body is still the backend's own.
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(body_json(result), error);

    result = h.post_json("/v1/images/generations", {{"model", "SD-Turbo"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(body_json(result)["error"]["code"], "missing_argument");

    // Each image is held until the answer goes: a request gets at most ten, as the OpenAI API allows.
    const json last = sent();
    // The range is 1 to 10, so 0 and 11 lie just outside it. 18446744073709551615 is 2^64 - 1,
    // which would turn into -1 if narrowed to a signed 64-bit number, and 2.5 is not whole.
    for (const json& n : {json(0), json(11), json(1048576), json(18446744073709551615ull), json(2.5)}) {
        result = h.post_json("/v1/images/generations", {{"model", "SD-Turbo"}, {"prompt", "A lake"}, {"n", n}});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << n;
        EXPECT_EQ(body_json(result)["error"]["code"], "invalid_argument") << n;
        EXPECT_TRUE(body_json(result)["error"]["message"].get<std::string>().starts_with("Invalid value for 'n'"))
            << result->body;
    }
    // `last` was copied before the loop, so equality means that none of the five requests replaced
    // it.
    EXPECT_EQ(sent(), last) << "no refused request reached the backend";
}

// With files under both names "image" wins, even though "image[]" comes first in the form. An edit
// refuses the same mixture. Just one image is passed on, so there is no image_files list.
TEST_F(ImageRoutes, VariationsTakeOneImageUnderEitherFieldName) {
    auto result = h.post_form("/v1/images/variations", {{"image[]", "later", "b.png", "image/png"},
                                                        {"image", "first", "a.png", "image/png"},
                                                        {"model", "SD-Turbo", "", ""}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    EXPECT_EQ(h.script("SD-Turbo")->last_operation(), "image_variations");
    EXPECT_EQ(sent()["image_data"], nimbo::utils::base64_encode("first"));
    EXPECT_FALSE(sent().contains("image_files"));

    struct Case {
        // A callable, because one refusal needs a JSON body and the other two need forms.
        std::function<httplib::Result()> send;
        std::string message;
    } refusals[] = {
        {[&] {
             return h.post_json("/v1/images/variations", {{"model", "SD-Turbo"}});
         },
         "Request must be multipart/form-data"},
        {[&] {
             return h.post_form(
                 "/v1/images/variations",
                 {{"image", "x", "a.png", "image/png"}, {"model", "SD-Turbo", "", ""}, {"n", "11", "", ""}});
         },
         "Invalid value for 'n'"},
        {[&] {
             return h.post_form("/v1/images/variations", {{"model", "SD-Turbo", "", ""}});
         },
         "Missing required argument 'image' (or 'image[]')"},
    };
    for (const auto& c : refusals) {
        auto refused = c.send();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        const std::string message = body_json(refused)["error"]["message"];
        // A prefix check, so the range text after "Invalid value for 'n'" is left open.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
}

// Follows an upscale from an uncached model to the answer: the route downloads the model, starts a
// server through the factory given to the route, sends it the image with the resolved model path,
// and wraps the result. The router takes no part.
TEST_F(ImageRoutes, UpscaleRunsOnAShortLivedServerOutsideTheRouter) {
    // A copy; the paths set on it count only once it is added to the catalog again.
    ModelInfo upscaler = h.catalog.get_model_info("RealESRGAN-x4plus");
    upscaler.checkpoints["main"] = "org/esrgan:x4.pth";
    // This path has to come back as model_path in the request the backend receives.
    upscaler.resolved_paths["main"] = "/models/x4.pth";
    h.catalog.add(upscaler);
    // The catalog reports the model as not downloaded until download_model() removes the mark,
    // which is what makes the route fetch it.
    h.catalog.mark_missing("RealESRGAN-x4plus");
    LogCapture logs;
    auto result = h.post_json("/v1/images/upscale", {{"model", "RealESRGAN-x4plus"}, {"image", "aW1n"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    const json body = body_json(result);
    // Exactly `created` and `data`. The creation time varies from run to run, so only its type is
    // checked.
    ASSERT_EQ(body.size(), 2u);
    EXPECT_TRUE(body["created"].is_number_integer());
    EXPECT_EQ(body["data"], json::parse(R"([{"b64_json": "dXBzY2FsZWQ="}])"));
    // The whole request is compared, so an additional member would fail too. A request without
    // upscale_factor reaches the backend with a factor of 0.0.
    EXPECT_EQ(
        sent("RealESRGAN-x4plus"),
        json({{"image", "aW1n"}, {"model", "RealESRGAN-x4plus"}, {"model_path", "/models/x4.pth"}, {"factor", 0.0}}));
    EXPECT_EQ(h.catalog.downloads, 1);
    EXPECT_TRUE(logs.contains("Upscale model not cached, downloading from its remote registry..."));
    EXPECT_TRUE(logs.contains("Upscale model download complete: RealESRGAN-x4plus"));
    // Neither the router's count nor the script's load count moves, although the same script did
    // receive the request.
    EXPECT_EQ(h.router->loaded_count(), 0u);
    EXPECT_EQ(h.script("RealESRGAN-x4plus")->loads, 0);

    // An empty result from the backend counts as a failure and becomes a 500, not an answer with
    // empty image data.
    h.script("RealESRGAN-x4plus")->upscaled = "";
    result = h.post_json("/v1/images/upscale", {{"model", "RealESRGAN-x4plus"}, {"image", "aW1n"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 500);
    EXPECT_EQ(body_json(result), json::parse(R"({"error": {"message": "Upscale failed", "type": "server_error"}})"));
}

// The rows stop at different checks: the argument rules, the lookup of the model, its label, its
// recipe, and whether the model takes a factor. A factor of 2 is a valid value but not for this
// model, while 0.5 is refused as a value.
TEST_F(ImageRoutes, UpscaleRefusals) {
    // Labelled for upscaling so that it passes the label check and fails on its recipe, for which
    // the harness's factory returns no server.
    h.add("upscaler-elsewhere", ModelType::Image, "llamacpp", {"upscaling"});
    struct Case {
        json body;
        int status;
        std::string message;
    } cases[] = {
        {{{"model", "SD-Turbo"}, {"image", "aW1n"}}, 400, "Upscale model is not labeled 'upscaling': SD-Turbo"},
        {{{"model", "Nope-4x"}, {"image", "aW1n"}}, 404, "Upscale model not found: Nope-4x"},
        {{{"model", "RealESRGAN-x4plus"}, {"image", "aW1n"}, {"upscale_factor", 2}},
         400,
         "`upscale_factor` is supported only for Murmelo upscale models."},
        {{{"model", "upscaler-elsewhere"}, {"image", "aW1n"}}, 400, "Upscale is not supported by recipe: llamacpp"},
        {{{"model", "RealESRGAN-x4plus"}, {"image", "aW1n"}, {"upscale_factor", 0.5}},
         400,
         "Invalid value for 'upscale_factor'"},
        {{{"model", ""}, {"image", "aW1n"}}, 400, "Invalid value for 'model'"},
    };
    for (const auto& c : cases) {
        auto result = h.post_json("/v1/images/upscale", c.body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status) << c.body;
        const json error = body_json(result)["error"];
        EXPECT_EQ(error["message"].get<std::string>().rfind(c.message, 0), 0u) << error;
        // Picks out the refusals worded by the upscale route, which carry a type but no code. The
        // two "Invalid value for" rows are left out of this check.
        if (c.status == 404 || c.message.rfind("Upscale", 0) == 0 || c.message[0] == '`') {
            EXPECT_EQ(error["type"], "invalid_request_error");
            EXPECT_FALSE(error.contains("code"));
        }
    }
    // Covers all the rows together: none of them got as far as the upscaler's backend.
    EXPECT_EQ(h.script("RealESRGAN-x4plus")->calls, 0);
}

TEST(ImageRouteRecords, RegisteredInOrderWithTheirDocumentedErrors) {
    nimbo::RouteRegistry registry;
    nimbo::ServerContext ctx;
    nimbo::register_openai_image_routes(registry, &ctx);
    const auto routes = registry.describe_all();
    ASSERT_EQ(routes.size(), 4u);
    // Order matters, because the loop compares entry i with route i. Edits has one error more than
    // generations and variations.
    const std::pair<std::string, size_t> expected[] = {{"openai.images_generations", 13},
                                                       {"openai.images_edits", 14},
                                                       {"openai.images_variations", 13},
                                                       {"openai.images_upscale", 9}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(routes[i]["id"], expected[i].first);
        EXPECT_EQ(routes[i]["errors"].size(), expected[i].second) << expected[i].first;
        EXPECT_EQ(routes[i]["error_format"], "OpenAi");
    }
    const auto& variation_image = routes[2]["args"][1];
    EXPECT_EQ(variation_image["name"], "image");
    EXPECT_EQ(variation_image["in"], "Form");
    EXPECT_EQ(variation_image["aliases"], nlohmann::ordered_json::array({"image[]"}));
    // Positions in the argument list are fixed by this test, so inserting an argument before the
    // fifth means updating the index.
    EXPECT_EQ(routes[0]["args"][4]["supported"], "partial");
    EXPECT_TRUE(routes[0]["args"][4]["forwarded"].get<bool>());
    EXPECT_EQ(routes[1]["args"].size(), 15u);
    EXPECT_EQ(routes[1]["errors"][5]["when"], "The form has files under both `image` and `image[]`");
    // Upscale, the fourth route, is left out. The error that only edits has comes later, at index
    // 5, so index 3 holds the same code for these three.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(routes[i]["errors"][3]["code"], "model_not_applicable") << i;
}

}  // namespace
