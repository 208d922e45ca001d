/*
 * Turns request headers into the session, client and trace values kept with a request, and checks
 * each step from single header values up to whole records. The first tests call the parsing and
 * identity functions directly; the later ones go through record_request_context with settings tied
 * to a RuntimeConfig. Recorded flattens the outcome into one comparable value, so that two ways of
 * recording, or a table row and a result, can be compared at once. Settings objects hold on to the
 * config they were built from, so the config is declared first and changed in place.
 */
#include "server/front/request_context.h"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/config/config_file.h"
#include "server/config/runtime_config.h"
#include "server/telemetry/inference_span.h"
#include "tests/support/scoped_temp_dir.h"

namespace nimbo {
namespace {

TEST(Traceparent, AcceptsOnlyWellFormedValues) {
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string parent = "00f067aa0ba902b7";
    struct Case {
        std::string text;
        bool accepted;
    };
    // Version 00 must end at its flags, while 01 may carry a further field. Version ff, an id of
    // zeros, a trace id one digit short and a flag that is not hexadecimal are refused. Upper-case
    // digits are accepted and come out in lower case, since the result is compared with the
    // lower-case ids.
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
        // Marker values show whether a refused text still wrote to the outputs.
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
    // The blanks around the value are gone, and the header that supplied it is reported by name.
    EXPECT_EQ(id.session_id, "abc");
    EXPECT_EQ(id.session_header, "x-session-id");
    EXPECT_EQ(id.client_id, "cli");
    EXPECT_EQ(forwarded_session_header(req), std::make_pair(std::string("abc"), std::string("x-session-id")));

    httplib::Request only_client;
    only_client.headers.emplace("x-client-id", "cli");
    // A client header counts only beside a session header: with no session found, the client id
    // stays empty.
    EXPECT_EQ(resolve_client_identity(only_client, {}, {}).client_id, "");

    httplib::Request configured;
    configured.headers.emplace("X-My-Session", " s1 ");
    // The configured name is trimmed before the lookup and reported in lower case.
    auto c = resolve_client_identity(configured, {" X-My-Session "}, {});
    EXPECT_EQ(c.session_id, "s1");
    EXPECT_EQ(c.session_header, "x-my-session");
    // Forwarding looks at the built-in session names, so a session found under a configured name
    // is not forwarded.
    EXPECT_EQ(forwarded_session_header(configured).first, "");
}

// A value that is not UTF-8 would make the span of its request unencodable.
TEST(RequestContext, HeaderValuesBecomeValidUtf8) {
    httplib::Request req;
    // The literal is split because a hexadecimal escape takes every hex digit after it, and the A
    // would become part of the escape. Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes
    // one U+FFFD and the A stays.
    req.headers.emplace("X-Client-Session-Id",
                        "\xff\xfe"
                        "A");
    // The pair C3 A9 is a valid é and is kept; the last C3 lacks its second byte and is replaced.
    req.headers.emplace("x-client-id", "caf\xc3\xa9\xc3");
    RequestContext record;
    // With no configuration the built-in header names apply, and X-Client-Session-Id serves as the
    // session header here.
    record_request_context(RequestContextSettings(nullptr), req, record);
    const telemetry::RequestTelemetryContext& context = record.telemetry;
    EXPECT_EQ(context.client_session_id,
              "\uFFFD\uFFFD"
              "A");
    EXPECT_EQ(context.session_value,
              "\uFFFD\uFFFD"
              "A");
    EXPECT_EQ(context.client_name, "caf\u00e9\uFFFD");
    EXPECT_EQ(record.forwarded_session_header.first,
              "\uFFFD\uFFFD"
              "A");

    httplib::Request configured;
    // 0x80 is a continuation byte with nothing to continue. This goes through a configured name,
    // so that path is covered too.
    configured.headers.emplace("X-My-Session", "s\x80");
    EXPECT_EQ(resolve_client_identity(configured, {"X-My-Session"}, {}).session_id, "s\uFFFD");
}

// What a request's context holds once recorded.
struct Recorded {
    // A table row names just the fields it expects to be filled; the others stay empty and are
    // compared as empty.
    std::string client_session_id{}, incoming_trace_id{}, incoming_parent_span_id{}, client_name{}, session_value{};
    std::pair<std::string, std::string> forwarded{};
    // The defaulted comparison takes in each field, so a field added here is compared without a
    // further edit.
    bool operator==(const Recorded&) const = default;
};

// Records `request` in a record of its own.
Recorded recorded(const RequestContextSettings& settings, const httplib::Request& request) {
    RequestContext record;
    record_request_context(settings, request, record);
    const telemetry::RequestTelemetryContext& context = record.telemetry;
    // The order must match the fields of Recorded: they are mostly strings, so a swap would
    // compile and show up as a wrong value.
    return {context.client_session_id, context.incoming_trace_id, context.incoming_parent_span_id,
            context.client_name,       context.session_value,     record.forwarded_session_header};
}

// The settings are read once per change, yet every request is recorded as a
// fresh read of the settings in force records it, across changes of the
// header names and the trace switch.
TEST(RequestContext, RequestsAreRecordedAsAFreshReadOfTheSettingsRecordsThem) {
    testing::ScopedEnv no_ci("NIMBARI_CI_MODE", std::nullopt);
    testing::ScopedTempDir dir;
    RuntimeConfig config(ConfigFile::load(dir.str()));
    // Built once, ahead of the changes, so it has to notice each of them through the config.
    const RequestContextSettings settings(&config);
    const std::string traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    // Covers no headers, built-in names with a trace, configured names competing with built-in
    // ones, a configured name beside X-Client-Session-Id, and a blank configured value with a
    // malformed trace.
    const std::vector<httplib::Headers> requests = {
        {},
        {{"x-session-id", " abc "}, {"x-client-id", "cli"}, {"traceparent", traceparent}},
        {{"X-My-Session", "mine"}, {"x-session-id", "theirs"}, {"X-My-Client", "me"}, {"x-client-id", "cli"}},
        {{"X-My-Session", "mine"}, {"X-Client-Session-Id", "c1"}},
        {{"X-My-Session", " "}, {"session-id", "fallback"}, {"traceparent", "bad"}},
    };
    // Applied in turn to the same config, so each one meets the state left by those before it.
    const char* const changes[] = {
        "{}",
        R"({"telemetry": {"trust_incoming_trace_context": true}})",
        R"({"telemetry": {"session": {"headers": {"id": ["X-My-Session"], "client": ["X-My-Client"]}}}})",
        R"({"telemetry": {"trust_incoming_trace_context": false}})",
        R"({"telemetry": {"session": {"headers": {"id": []}}}})",
    };
    for (const char* change : changes) {
        // The empty first entry is not applied, so the first pass compares records under the
        // starting settings.
        if (const auto body = nlohmann::json::parse(change); !body.empty()) config.apply_set_request(body, {});
        for (std::size_t i = 0; i < requests.size(); ++i) {
            httplib::Request request;
            request.headers = requests[i];
            // Read afresh on a thread of its own, so that this thread's copy stays.
            Recorded fresh;
            // Joining at once finishes the write to fresh before the comparison and keeps the
            // captured references valid.
            std::thread([&] { fresh = recorded(RequestContextSettings(&config), request); }).join();
            EXPECT_EQ(recorded(settings, request), fresh) << change << " request " << i;
        }
    }
    // A change reaches the next request of a thread that had read the settings before.
    httplib::Request request;
    // This request carries both X-My-Session and x-session-id. The last change emptied the list of
    // id names; naming X-My-Session again must make "mine" the session value, while the forwarded
    // pair still comes from x-session-id.
    request.headers = requests[2];
    config.apply_set_request(
        nlohmann::json::parse(R"({"telemetry": {"session": {"headers": {"id": ["X-My-Session"]}}}})"), {});
    const Recorded changed = recorded(settings, request);
    EXPECT_EQ(changed.session_value, "mine");
    EXPECT_EQ(changed.forwarded, std::make_pair(std::string("theirs"), std::string("x-session-id")));
}

// Each header is read as the HTTP library's get_header_value reads it: the
// first of a name's values, up to a NUL byte, the name in any case and only
// the whole name; and a name's first value decides, in the order the names
// are listed, not the order the request's map keeps them in.
TEST(RequestContext, HeadersAreReadAsTheLibraryReadsThem) {
    testing::ScopedEnv no_ci("NIMBARI_CI_MODE", std::nullopt);
    testing::ScopedTempDir dir;
    RuntimeConfig config(ConfigFile::load(dir.str()));
    config.apply_set_request(nlohmann::json::parse(R"({"telemetry": {"trust_incoming_trace_context": true,
        "session": {"headers": {"id": ["X-My-Session", "X-Another-Session"], "client": ["X-My-Client"]}}}})"),
                             {});
    const RequestContextSettings settings(&config);
    const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string parent = "00f067aa0ba902b7";
    const std::string other_tp = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
    using std::string_literals::operator""s;
    // In the row with blank first values, x-session-id is empty and X-My-Session is a blank, so
    // both are passed over and session-id supplies "s"; the empty x-my-client gives way to
    // x-client-id in the same manner. In the row of near-miss names no session is found, so
    // x-client-id is not recorded either.
    const struct {
        const char* label;
        // Values with a NUL need the s suffix, as a plain literal would be cut there before the
        // test began: "ab\0cd"s holds five characters and must be read as "ab". The trace value
        // with bytes after a NUL is accepted, as the text before it is well formed.
        std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
        // The session value and the forwarded pair may differ: the former tries configured names
        // first, the latter leaves them out. Hence "mine" beside "oc", where x-opencode-session
        // also comes before x-session-id and session-id.
        Recorded recorded;
    } cases[] = {
        {"the first of repeated values",
         {{"x-session-id", "first"},
          {"X-Session-Id", "second"},
          {"traceparent", tp},
          {"Traceparent", other_tp},
          {"X-Client-Session-Id", "c1"},
          {"x-client-session-id", "c2"},
          {"X-My-Client", "m1"},
          {"x-my-client", "m2"}},
         {.client_session_id = "c1",
          .incoming_trace_id = trace,
          .incoming_parent_span_id = parent,
          .client_name = "m1",
          .session_value = "first",
          .forwarded = {"first", "x-session-id"}}},
        {"an empty or blank first value hides the later ones",
         {{"x-session-id", ""},
          {"x-session-id", "later"},
          {"session-id", "s"},
          {"X-My-Session", " "},
          {"X-My-Session", "mine"},
          {"X-Client-Session-Id", ""},
          {"X-Client-Session-Id", "late"},
          {"x-my-client", ""},
          {"x-my-client", "late"},
          {"x-client-id", "cli"}},
         {.client_name = "cli", .session_value = "s", .forwarded = {"s", "session-id"}}},
        {"names in any case",
         {{"X-SESSION-ID", "abc"},
          {"X-CLIENT-ID", "cli"},
          {"X-CLIENT-SESSION-ID", "cs"},
          {"TRACEPARENT", tp},
          {"x-MY-session", "mine"}},
         {.client_session_id = "cs",
          .incoming_trace_id = trace,
          .incoming_parent_span_id = parent,
          .client_name = "cli",
          .session_value = "mine",
          .forwarded = {"abc", "x-session-id"}}},
        {"names that begin or end as a wanted one",
         {{"x-session-id-x", "no"},
          {"x-session", "no"},
          {"session-idx", "no"},
          {"y-session-id", "no"},
          {"X-Client-Session-Id-2", "no"},
          {"traceparentx", tp},
          {"x-my-sessions", "no"},
          {"x-client-id", "cli"}},
         {}},
        {"a value ends at a NUL byte",
         {{"x-session-id", "ab\0cd"s},
          {"X-Client-Session-Id", "\0cs"s},
          {"x-client-id", "cli\0x"s},
          {"traceparent", tp + "\0junk"s}},
         {.incoming_trace_id = trace,
          .incoming_parent_span_id = parent,
          .client_name = "cli",
          .session_value = "ab",
          .forwarded = {"ab", "x-session-id"}}},
        {"the configured names in their order, then the defaults in theirs",
         {{"X-Another-Session", "other"},
          {"X-My-Session", "mine"},
          {"session-id", "last"},
          {"x-session-id", "theirs"},
          {"x-opencode-session", "oc"}},
         {.session_value = "mine", .forwarded = {"oc", "x-opencode-session"}}},
        {"the second configured name, when the first is absent",
         {{"X-Another-Session", "other"}, {"x-session-id", "theirs"}},
         {.session_value = "other", .forwarded = {"theirs", "x-session-id"}}},
        {"no headers", {}, {}},
    };
    for (const auto& c : cases) {
        httplib::Request request;
        // Headers is a multimap, so emplace keeps repeated names instead of replacing the earlier
        // value.
        for (const auto& [name, value] : c.headers) request.headers.emplace(name, value);
        EXPECT_EQ(recorded(settings, request), c.recorded) << c.label;
    }

    // A configured name is read without its blanks, and a blank one never.
    httplib::Request request;
    // A header with an empty name is bait: the blank entries come first in the list, so looking
    // them up would return "nameless".
    request.headers.emplace("", "nameless");
    request.headers.emplace("X-My-Session", "s");
    // The name comes back in lower case, although neither the list nor the request spells it so.
    EXPECT_EQ(find_identity_header(request, {"", "  ", " x-MY-Session\t"}, {}),
              std::make_pair(std::string("s"), std::string("x-my-session")));
}

}  // namespace
}  // namespace nimbo
