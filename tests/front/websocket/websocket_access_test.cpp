/*
 * Checks, mostly through tables of cases, the decisions made when a WebSocket is opened and when
 * spans are streamed to it. A path gives an endpoint kind, the request's headers and query give an
 * optional credential, and admission weighs both against the configured keys. For spans, the owner
 * is read from a span's attributes and compared with the viewer, and the message sent out is built
 * from the same span. Each step is called on its own here, with no server and no state shared
 * between tests.
 */
#include "server/front/websocket/websocket_access.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/utils/json/json_file.h"
#include "tests/support/websocket_client.h"

namespace nimbo {
namespace {

using testing::base64url;
using Kind = WsEndpointKind;

// At most one version prefix may precede an endpoint, and the match is exact: case, a trailing
// slash and a doubled prefix all count. The traces and spans names lead to the same kind.
TEST(WebSocketPaths, TwentyPathsAndNothingElse) {
    const struct {
        const char* path;
        Kind kind;
    } cases[] = {
        {"/realtime", Kind::Realtime},
        {"/v1/realtime", Kind::Realtime},
        {"/api/v0/realtime", Kind::Realtime},
        {"/api/v1/logs/stream", Kind::Logs},
        {"/logs/stream", Kind::Logs},
        {"/v0/traces/stream", Kind::Spans},
        {"/spans/stream", Kind::Spans},
        {"/api/v1/spans/stream", Kind::Spans},
        {"/realtime/", Kind::None},
        {"/REALTIME", Kind::None},
        {"/v2/realtime", Kind::None},
        {"/v1/v1/realtime", Kind::None},
        {"/v1", Kind::None},
        {"/api/v1", Kind::None},
        {"/api/v1/", Kind::None},
        {"/v1realtime", Kind::None},
        {"", Kind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_websocket_path(c.path), c.kind) << c.path;
}

// The Authorization header beats the query key, which beats a bearer entry among the protocols.
// Only the exact prefix "Bearer " is removed, so "bearer " stays part of the credential and a
// header without a scheme is taken whole.
TEST(WebSocketCredentials, FirstSourceWinsAndBearerIsStrippedInItsOwnCase) {
    // A key whose base64 needs both url-safe characters and padding.
    const std::string key = "k>?~\xfb\xff";
    // An empty credential differs from none: an empty query key or a bare "bearer." yields "",
    // while "bearer" without the dot yields nullopt. The bearer entry may stand before or after
    // the other protocol, with or without a space after the comma.
    const struct {
        WsCredentialSources sources;
        std::optional<std::string> expected;
    } cases[] = {
        {{}, std::nullopt},
        {{.authorization = "Bearer " + key}, key},
        {{.authorization = "bearer " + key}, "bearer " + key},
        {{.authorization = key}, key},
        {{.authorization = "Bearer wrong", .query_api_key = key}, "wrong"},
        {{.query_api_key = ""}, ""},
        {{.query_api_key = key, .protocols = "bearer.b3RoZXI"}, key},
        {{.protocols = "nimbari-realtime, bearer." + base64url(key)}, key},
        {{.protocols = "bearer." + base64url(key) + ", nimbari-realtime"}, key},
        {{.protocols = "nimbari-realtime,bearer." + utils::base64_encode(key)}, key},
        {{.protocols = "nimbari-realtime, bearer."}, ""},
        {{.protocols = "nimbari-realtime"}, std::nullopt},
        {{.protocols = "bearer"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_credential(c.sources), c.expected)
            << c.sources.authorization.value_or("-") << " | " << c.sources.query_api_key.value_or("-") << " | "
            << c.sources.protocols.value_or("-");
    }
}

// With no keys set everyone is admitted, even with an arbitrary credential. Otherwise a wrong or
// empty credential is InvalidKey and an absent one MissingCredential, except on Spans, where
// absence gives AwaitingAuth.
TEST(WebSocketCredentials, AdmissionByKeysAndEndpoint) {
    const WsKeys none{};
    const WsKeys api{.api_key = "api", .admin_key = "api"};
    const WsKeys both{.api_key = "api", .admin_key = "admin"};
    const WsKeys admin_only{.api_key = "", .admin_key = "admin"};
    using A = WsAdmission;
    const struct {
        // Held by reference, so the key sets above must be locals that outlive the table.
        const WsKeys& keys;
        Kind kind;
        std::optional<std::string> credential;
        A expected;
    } cases[] = {
        {none, Kind::Realtime, std::nullopt, A::Authenticated},
        {none, Kind::Logs, "anything", A::Authenticated},
        {api, Kind::Realtime, "api", A::Authenticated},
        {api, Kind::Logs, "wrong", A::InvalidKey},
        {api, Kind::Logs, "", A::InvalidKey},
        {api, Kind::Logs, std::nullopt, A::MissingCredential},
        {api, Kind::Realtime, std::nullopt, A::MissingCredential},
        {api, Kind::Spans, std::nullopt, A::AwaitingAuth},
        {api, Kind::Spans, "wrong", A::InvalidKey},
        {both, Kind::Logs, "admin", A::Authenticated},
        {both, Kind::Realtime, "api", A::Authenticated},
        // Only an admin key: the streams carry every record and span, so they demand it.
        {admin_only, Kind::Realtime, std::nullopt, A::Authenticated},
        {admin_only, Kind::Realtime, "anything", A::Authenticated},
        {admin_only, Kind::Logs, std::nullopt, A::MissingCredential},
        {admin_only, Kind::Logs, "anything", A::InvalidKey},
        {admin_only, Kind::Logs, "admin", A::Authenticated},
        {admin_only, Kind::Spans, std::nullopt, A::AwaitingAuth},
        {admin_only, Kind::Spans, "admin", A::Authenticated},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admit_upgrade(c.keys, c.kind, c.credential), c.expected)
            << "api=" << c.keys.api_key << " admin=" << c.keys.admin_key << " kind=" << static_cast<int>(c.kind)
            << " credential=" << c.credential.value_or("(none)");
    }
    // The empty api_key means that no key is required for Realtime. It must not be compared as a
    // key for Spans, or an empty credential would match it.
    EXPECT_TRUE(admin_only.accepts(Kind::Realtime, ""));
    EXPECT_FALSE(admin_only.accepts(Kind::Spans, ""));
}

// An empty argument leaves its attribute out altogether, so the cases can tell an unowned span
// from an owned one.
nlohmann::json span_with(const std::string& token_hash, const std::string& session) {
    nlohmann::json attributes = nlohmann::json::array();
    attributes.push_back({{"key", "gen_ai.request.model"}, {"value", {{"stringValue", "tiny"}}}});
    // The double braces matter: nlohmann reads a list of string-first pairs as an object, but a
    // lone {"stringValue", x} as an array of two strings.
    if (!token_hash.empty())
        attributes.push_back({{"key", "nimbo.auth_token_hash"}, {"value", {{"stringValue", token_hash}}}});
    if (!session.empty())
        attributes.push_back({{"key", "nimbo.client_session_id"}, {"value", {{"stringValue", session}}}});
    return {{"name", "chat"}, {"attributes", attributes}};
}

// A holder of the admin key sees every span, also when both keys are equal. Others see a span
// whose token hash is theirs. A session id counts only when no keys are set and the span has no
// token hash, and an empty session matches nothing.
TEST(WebSocketSpans, EachStreamSeesTheSpansItIsEntitledTo) {
    const WsKeys none{};
    const WsKeys api{.api_key = "api", .admin_key = "api"};
    const WsKeys both{.api_key = "api", .admin_key = "admin"};
    const WsKeys admin_only{.api_key = "", .admin_key = "admin"};
    const struct {
        const WsKeys& keys;
        nlohmann::json span;
        WsSpanViewer viewer;
        bool visible;
    } cases[] = {
        {api, span_with("h-other", ""), {.token = "api", .token_hash = "h-api"}, true},
        {both, span_with("h-other", ""), {.token = "admin", .token_hash = "h-admin"}, true},
        {both, span_with("h-api", ""), {.token = "api", .token_hash = "h-api"}, true},
        {both, span_with("h-admin", ""), {.token = "api", .token_hash = "h-api"}, false},
        {both, span_with("", "abc"), {.token = "api", .token_hash = "h-api", .client_session_id = "abc"}, false},
        {none, span_with("", "abc"), {.client_session_id = "abc"}, true},
        {none, span_with("", "abc"), {.client_session_id = "abd"}, false},
        {none, span_with("", ""), {.client_session_id = ""}, false},
        {none, span_with("h-x", "abc"), {.client_session_id = "abc"}, false},
        {none, span_with("h-x", ""), {.token = "x", .token_hash = "h-x"}, true},
        {admin_only, span_with("h-x", ""), {.token = "admin", .token_hash = "h-admin"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(span_visible(c.keys, span_owner(c.span), c.viewer), c.visible)
            << c.span.dump() << " to token " << c.viewer.token << " session " << c.viewer.client_session_id;
    }
}

TEST(WebSocketSpans, OwnerAndMessageReadOnlyWellFormedAttributes) {
    nlohmann::json span = span_with("h1", "s1");
    span["attributes"].push_back("not an object");
    // A hash that is not a string is ignored and does not erase the earlier one, so the owner
    // stays h1.
    span["attributes"].push_back({{"key", "nimbo.auth_token_hash"}, {"value", {{"intValue", 3}}}});
    // Of two well-formed values the later wins: s2 replaces s1.
    span["attributes"].push_back({{"key", "nimbo.client_session_id"}, {"value", {{"stringValue", "s2"}}}});
    const WsSpanOwner owner = span_owner(span);
    EXPECT_EQ(owner.token_hash, "h1");
    EXPECT_EQ(owner.client_session_id, "s2");
    // Attributes that are not an array give an empty owner instead of an exception.
    EXPECT_EQ(span_owner({{"attributes", "none"}}).token_hash, "");

    // The token hash must not reach the stream. Of six attributes both hash entries go, even the
    // malformed one, and the other four keep their order.
    const nlohmann::json sent = nlohmann::json::parse(span_stream_message(span));
    std::vector<std::string> keys;
    // The stray string has no key to read, so it is dumped, which is why its expected text carries
    // quotes.
    for (const auto& attribute : sent["attributes"])
        keys.push_back(attribute.is_object() ? attribute["key"].get<std::string>() : attribute.dump());
    EXPECT_EQ(keys, (std::vector<std::string>{"gen_ai.request.model", "nimbo.client_session_id", "\"not an object\"",
                                              "nimbo.client_session_id"}));
    EXPECT_EQ(sent["name"], "chat");
}

}  // namespace
}  // namespace nimbo
