// What the first bytes of an arriving JSON body say of its top-level model:
// found only as a top-level string member, not yet while the text ends too
// early, and absent otherwise, whatever comes before it.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/core/arriving_body.h"

using namespace nimbo;

TEST(ArrivingBody, ScansForTheTopLevelModelAsTheBodyArrives) {
    struct Case {
        std::string_view text;
        MemberScan scan;
        std::string_view model;
    };
    const Case cases[] = {
        {R"({"model": "tiny-chat", "messages": [)", MemberScan::Found, "tiny-chat"},
        {" \n{ \"model\" :\"m\"", MemberScan::Found, "m"},
        {R"({"messages": [{"model": "inner", "content": "a \"}\" b"}], "stream": true, "model": "outer"})",
         MemberScan::Found, "outer"},
        {R"({"n": -1.5e3, "flag": false, "model": "x")", MemberScan::Found, "x"},
        {"", MemberScan::NotYet, ""},
        {R"({"mod)", MemberScan::NotYet, ""},
        {R"({"model": "tiny-c)", MemberScan::NotYet, ""},
        {R"({"messages": [{"content": "a \"model\": \"x\"", )", MemberScan::NotYet, ""},
        {R"({"model")", MemberScan::NotYet, ""},
        {R"({"messages": []})", MemberScan::Absent, ""},
        {R"({"model": 7, "x": "y"})", MemberScan::Absent, ""},
        {R"({"model": "esc\u0061ped"})", MemberScan::Absent, ""},
        {R"({"mod\u0065l": "x"})", MemberScan::Absent, ""},
        {R"(["model", "x"])", MemberScan::Absent, ""},
        {R"({"a" 1, "model": "x"})", MemberScan::Absent, ""},
    };
    for (const Case& c : cases) {
        std::string model;
        EXPECT_EQ(scan_top_level_string(c.text, "model", model), c.scan) << c.text;
        EXPECT_EQ(model, c.model) << c.text;
    }
}
