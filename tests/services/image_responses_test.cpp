// The image intake of multipart forms and the writers of image answers and failures.

#include "server/services/image_responses.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/core/route_docs.h"
#include "server/core/route_request.h"
#include "support/log_capture.h"

using nlohmann::json;
using namespace nimbo;

namespace {

// The same image may arrive under "image" or under "image[]"; the tests below differ in which of
// the two names the uploads use.
const RouteArg kImageArg{
    "image",     ArgIn::Form, json::parse(R"({"type": "string", "format": "binary"})"), true, Support::Available, "",
    {"image[]"}, false};

// A bound form request whose uploads arrive in the order given.
class FormRequest {
public:
    // Names the uploads file1.png, file2.png and so on in the order given, so a test can tell from
    // the file name which upload was taken.
    explicit FormRequest(std::initializer_list<std::pair<std::string, std::string>> uploads) : bound(http, spec) {
        int number = 0;
        for (const auto& [field, content] : uploads) {
            const std::string name = "file" + std::to_string(++number) + ".png";
            // httplib keeps files in a multimap: different field names are sorted, while files
            // under one name stay in the order they were added.
            http.files.emplace(field, httplib::MultipartFormData{field, content, name, "image/png"});
        }
        bound.body = json::object();
    }

    // http and spec are declared before bound because bound is constructed from them, and members
    // are built in declaration order. The uploads are added to http only after that, and the code
    // under test still has to find them through bound.
    httplib::Request http;
    RouteSpec spec;
    RouteRequest bound;
    httplib::Response response;
};

TEST(AttachFormImage, SeveralFilesArePassedInFormOrderWhenTheRouteTakesSeveral) {
    nimbo::testing::LogCapture logs;
    // The last upload has a zero byte inside, so its length of 7 is given explicitly; without it
    // the string would end after the first byte.
    FormRequest form({{"image[]", "one"}, {"image[]", "two"}, {"image[]", std::string("\xff\x00three", 7)}});
    ASSERT_TRUE(attach_form_image(form.bound, form.response, kImageArg, true));
    const json& body = form.bound.body;
    // The single-image keys describe the first file: "one" is b25l in base64. The list below holds
    // all three files, including this one.
    EXPECT_EQ(body["image_data"], "b25l");
    EXPECT_EQ(body["image_filename"], "file1.png");
    EXPECT_EQ(body["image_content_type"], "image/png");
    ASSERT_EQ(body["image_files"].size(), 3u);
    EXPECT_EQ(body["image_files"][1],
              json({{"data", "dHdv"}, {"filename", "file2.png"}, {"content_type", "image/png"}}));
    // The bytes ff 00 74 encode to /wB0, so this also fixes the standard alphabet with "/" and the
    // padding at the end.
    EXPECT_EQ(body["image_files"][2]["data"], "/wB0aHJlZQ==");
    EXPECT_NO_THROW(body.dump());  // any upload bytes survive serialisation
    int lines = 0;
    // Adds 1 for each message that starts with the prefix, which gives one log line per file.
    for (const auto& message : logs.messages()) lines += message.rfind("Image file: ", 0) == 0;
    EXPECT_EQ(lines, 3);
    EXPECT_TRUE(logs.contains("Image file: file1.png (3 bytes)"));
}

TEST(AttachFormImage, BothFieldNamesAreRefusedOnlyWhenTheRouteTakesSeveral) {
    FormRequest multi({{"image[]", "b"}, {"image", "a"}});
    EXPECT_FALSE(attach_form_image(multi.bound, multi.response, kImageArg, true));
    EXPECT_EQ(multi.response.status, 400);
    EXPECT_EQ(json::parse(multi.response.body),
              json::parse(R"({"error": {"message": "Use either 'image' or 'image[]', not both",
                                        "type": "invalid_request_error"}})"));
    // A refused form leaves the body as it was, without a partly attached image.
    EXPECT_EQ(multi.bound.body, json::object());

    // One file only, and "image" sorts before "image[]".
    FormRequest single({{"image[]", "b"}, {"image", "a"}});
    ASSERT_TRUE(attach_form_image(single.bound, single.response, kImageArg, false));
    // YQ== is "a", the file under "image", although "image[]" was uploaded first.
    EXPECT_EQ(single.bound.body["image_data"], "YQ==");
    // A route that takes one file gets no list once an image is found.
    EXPECT_FALSE(single.bound.body.contains("image_files"));
}

TEST(AttachFormImage, OtherFieldsAreSkippedAndNoImageLeavesAnEmptyList) {
    FormRequest form({{"mask", "m"}, {"prompt", "p"}});
    // A form without an image is not refused here. The call succeeds, and the empty list is what
    // tells the route that none came.
    ASSERT_TRUE(attach_form_image(form.bound, form.response, kImageArg, false));
    EXPECT_EQ(form.bound.body, json({{"image_files", json::array()}}));
}

TEST(WriteImageBackendResponse, PassesTheReplyWithTheStatusOfItsError) {
    // An object with an error is answered with 500, even when that error carries a status_code of
    // 422. An array or a string cannot hold an error key and counts as success.
    struct Case {
        json reply;
        int status;
    } cases[] = {
        {{{"created", 1}, {"data", {{{"b64_json", "QQ=="}}}}}, 200},
        {{{"error", {{"message", "boom"}, {"type", "unsupported_operation"}, {"status_code", 422}}}}, 500},
        {json::array({1, 2}), 200},
        {"text", 200},
    };
    for (const auto& c : cases) {
        httplib::Response response;
        write_image_backend_response(c.reply, response);
        // The HTTP library sends an unset status (-1) as 200.
        EXPECT_EQ(response.status == -1 ? 200 : response.status, c.status) << c.reply;
        // The reply is passed on unchanged in the error case too, including its own type and
        // status_code.
        EXPECT_EQ(json::parse(response.body), c.reply);
        EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
    }
}

// A route that answers its failures as the image routes do.
class ImageFailureRoute : public ApiRoute {
public:
    // Only the failure reply matters for these tests, so the base gets a null first argument, and
    // spec and handle do nothing.
    explicit ImageFailureRoute(const FailureReply& reply) : ApiRoute(nullptr, reply) {}
    RouteSpec spec() const override { return {}; }
    void handle(RouteRequest&, httplib::Response&) override {}
};

TEST(ImageFailureReply, JsonFailuresAreTheRequestsAndOthersTheServers) {
    FormRequest request({});
    httplib::Response parse;
    try {
        // Reading a number as a string throws the JSON library's type error. It is not a parse
        // error, yet it must be answered in the same way.
        json(5).get<std::string>();
    } catch (const std::exception& e) {
        // The route's reply is the one for server errors, so the 400 shows that a JSON exception
        // takes precedence over it.
        ImageFailureRoute(kImageServerErrorReply).write_exception(request.bound, e, parse);
    }
    EXPECT_EQ(parse.status, 400);
    const json parse_body = json::parse(parse.body);
    EXPECT_EQ(parse_body["error"]["type"], "invalid_request_error");
    EXPECT_EQ(parse_body["error"]["message"].get<std::string>().rfind("Invalid JSON: ", 0), 0u);
    EXPECT_FALSE(parse_body["error"].contains("code"));

    httplib::Response other;
    // An exception from outside the JSON library keeps its own message and gets the status and
    // type of the route's reply.
    ImageFailureRoute(kImageInternalErrorReply).write_exception(request.bound, std::runtime_error("disk full"), other);
    EXPECT_EQ(other.status, 500);
    EXPECT_EQ(json::parse(other.body), json::parse(R"({"error": {"message": "disk full", "type": "internal_error"}})"));
}

TEST(ImageErrorDocs, FormBothRecordOnlyForSeveralFiles) {
    // Matches attach_form_image, which refuses a form with both field names only when the route
    // takes several files.
    EXPECT_TRUE(image_form_error_docs(false).empty());
    ASSERT_EQ(image_form_error_docs(true).size(), 1u);
    EXPECT_EQ(image_form_error_docs(true)[0].when, "The form has files under both `image` and `image[]`");
    const auto route_docs = image_route_error_docs();
    // The invalid request comes first and the unexpected failure second; the checks below go by
    // position.
    ASSERT_EQ(route_docs.size(), 2u);
    EXPECT_EQ(route_docs[0].status, 400);
    EXPECT_EQ(route_docs[1].when, "The request fails unexpectedly");
    EXPECT_TRUE(
        image_generation_response_schema()["properties"]["data"]["items"]["properties"].contains("generation_info"));
    // The field belongs to the generation schema alone, so a change to what the two schemas share
    // must not bring it in here.
    EXPECT_FALSE(image_response_schema()["properties"]["data"]["items"]["properties"].contains("generation_info"));
}

}  // namespace
