#include "server/front/request_context.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/telemetry/inference_span.h"

namespace nimbo {
namespace {

TEST(Traceparent, AcceptsOnlyWellFormedValues) {
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string parent = "00f067aa0ba902b7";
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"00-" + trace + "-" + parent + "-01", true},
        {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", true},
        {"00-" + trace + "-" + parent + "-01-extra", false},
        {"01-" + trace + "-" + parent + "-01-extra", true},
        {"ff-" + trace + "-" + parent + "-01", false},
        {"00-" + std::string(32, '0') + "-" + parent + "-01", false},
        {"00-" + trace + "-" + std::string(16, '0') + "-01", false},
        {"00-" + trace.substr(1) + "-" + parent + "-01", false},
        {"00-" + trace + "-" + parent + "-0g", false},
    };
    for (const auto& c : cases) {
        std::string t = "unchanged";
        std::string p = "unchanged";
        EXPECT_EQ(parse_traceparent(c.text, t, p), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(t, trace);
            EXPECT_EQ(p, parent);
        } else {
            EXPECT_EQ(t, "unchanged");
        }
    }
}

TEST(ClientIdentity, SessionHeadersThenClientHeaders) {
    httplib::Request req;
    req.headers.emplace("x-session-id", "  abc ");
    req.headers.emplace("x-client-id", " cli ");
    auto id = resolve_client_identity(req, {}, {});
    EXPECT_EQ(id.session_id, "abc");
    EXPECT_EQ(id.session_header, "x-session-id");
    EXPECT_EQ(id.client_id, "cli");
    EXPECT_EQ(forwarded_session_header(req), std::make_pair(std::string("abc"), std::string("x-session-id")));

    httplib::Request only_client;
    only_client.headers.emplace("x-client-id", "cli");
    EXPECT_EQ(resolve_client_identity(only_client, {}, {}).client_id, "");

    httplib::Request configured;
    configured.headers.emplace("X-My-Session", " s1 ");
    auto c = resolve_client_identity(configured, {" X-My-Session "}, {});
    EXPECT_EQ(c.session_id, "s1");
    EXPECT_EQ(c.session_header, "x-my-session");
    EXPECT_EQ(forwarded_session_header(configured).first, "");
}

// A value that is not UTF-8 would make the span of its request unencodable.
TEST(RequestContext, HeaderValuesBecomeValidUtf8) {
    httplib::Request req;
    req.headers.emplace("X-Client-Session-Id",
                        "\xff\xfe"
                        "A");
    req.headers.emplace("x-client-id", "caf\xc3\xa9\xc3");
    record_request_context(nullptr, req);
    const telemetry::RequestTelemetryContext& context = telemetry::RequestTelemetryContext::current();
    EXPECT_EQ(context.client_session_id,
              "\uFFFD\uFFFD"
              "A");
    EXPECT_EQ(context.session_value,
              "\uFFFD\uFFFD"
              "A");
    EXPECT_EQ(context.client_name, "caf\u00e9\uFFFD");
    EXPECT_EQ(RequestContext::current().forwarded_session_header.first,
              "\uFFFD\uFFFD"
              "A");

    httplib::Request configured;
    configured.headers.emplace("X-My-Session", "s\x80");
    EXPECT_EQ(resolve_client_identity(configured, {"X-My-Session"}, {}).session_id, "s\uFFFD");
}

}  // namespace
}  // namespace nimbo
