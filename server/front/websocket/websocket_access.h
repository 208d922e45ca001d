#pragma once
// Who may open a WebSocket endpoint and who may see a span: the keys the
// server demands, where an upgrade request's credential comes from, and the
// rule that picks the span streams a finished span goes to. Pure functions
// of their arguments; keys are compared in constant time.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/front/websocket/websocket_paths.h"

namespace nimbo {

struct WsKeys {
    std::string api_key;    // empty: no API key is demanded
    std::string admin_key;  // the API key when no separate admin key is set

    // Read once, when a server is built.
    static WsKeys from_environment();

    // Every endpoint demands a key while an API key is set; the log and span
    // streams, which carry every log record and span, also demand the admin
    // key when it is the only key.
    bool demands_key(WsEndpointKind kind) const;
    // Whether the token opens the endpoint: any token while none is
    // demanded, else the API key or the admin key (only the admin key when
    // no API key is set).
    bool accepts(WsEndpointKind kind, const std::string& token) const;
};

// The credential sources of an upgrade request as it carried them; absent
// when it did not.
struct WsCredentialSources {
    std::optional<std::string> authorization{};  // the Authorization header, when not empty
    std::optional<std::string> query_api_key{};  // the query parameter "api_key", also when empty
    std::optional<std::string> protocols{};      // the Sec-WebSocket-Protocol header
};

// The value without a leading "Bearer " (exactly this case).
std::string strip_bearer_prefix(std::string_view value);

// The token of the first "bearer." item of a Sec-WebSocket-Protocol header,
// base64url-decoded (padding optional); empty for an item with nothing after
// the dot, absent when there is no such item.
std::optional<std::string> credential_from_subprotocol(std::string_view header);

// The first source present wins (header, query, subprotocol), without its
// "Bearer "; absent when the request carried none.
std::optional<std::string> find_credential(const WsCredentialSources& sources);

enum class WsAdmission {
    Authenticated,      // open now
    AwaitingAuth,       // a span stream without a credential: open, but silent until an "auth" message
    MissingCredential,  // refused
    InvalidKey,         // refused
};

WsAdmission admit_upgrade(const WsKeys& keys, WsEndpointKind kind, const std::optional<std::string>& credential);

// Whose request produced a span, from its attributes "nimbo.auth_token_hash"
// and "nimbo.client_session_id" (empty when absent).
struct WsSpanOwner {
    std::string token_hash;
    std::string client_session_id;
};
WsSpanOwner span_owner(const nlohmann::json& span);

// An authenticated span stream as the visibility rule reads it.
struct WsSpanViewer {
    std::string_view token{};
    std::string_view token_hash{};
    std::string_view client_session_id{};
};

// The admin key sees every span; any other stream sees the spans of requests
// that presented its own credential, and, while no API key is set, the spans
// without a credential whose client session id is its own.
bool span_visible(const WsKeys& keys, const WsSpanOwner& owner, const WsSpanViewer& viewer);

// The span as a stream sends it: compact JSON without the
// "nimbo.auth_token_hash" attribute.
std::string span_stream_message(const nlohmann::json& span);

}  // namespace nimbo
