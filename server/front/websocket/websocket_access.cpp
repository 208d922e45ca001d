#include "server/front/websocket/websocket_access.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "server/utils/crypto/api_keys.h"
#include "server/utils/json/json_file.h"

namespace nimbo {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kBearerItem = "bearer.";
constexpr const char* kTokenHashKey = "nimbo.auth_token_hash";
constexpr const char* kSessionKey = "nimbo.client_session_id";

bool is_stream(WsEndpointKind kind) { return kind == WsEndpointKind::Logs || kind == WsEndpointKind::Spans; }

}  // namespace

WsKeys WsKeys::from_environment() { return {api_key_from_environment(), admin_key_from_environment()}; }

bool WsKeys::demands_key(WsEndpointKind kind) const {
    return !api_key.empty() || (!admin_key.empty() && is_stream(kind));
}

bool WsKeys::accepts(WsEndpointKind kind, const std::string& token) const {
    if (!demands_key(kind)) return true;
    const bool api = !api_key.empty() && keys_equal(token, api_key);
    const bool admin = !admin_key.empty() && keys_equal(token, admin_key);
    return api || admin;
}

std::string strip_bearer_prefix(std::string_view value) {
    if (value.starts_with(kBearerPrefix)) value.remove_prefix(kBearerPrefix.size());
    return std::string(value);
}

std::optional<std::string> credential_from_subprotocol(std::string_view header) {
    const size_t at = header.find(kBearerItem);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view token = header.substr(at + kBearerItem.size());
    token = token.substr(0, std::min(token.find_first_of(", \t"), token.size()));
    std::string standard(token);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    return utils::base64_decode(standard);
}

std::optional<std::string> find_credential(const WsCredentialSources& sources) {
    std::optional<std::string> found = sources.authorization;
    if (!found) found = sources.query_api_key;
    if (!found && sources.protocols) found = credential_from_subprotocol(*sources.protocols);
    if (!found) return std::nullopt;
    return strip_bearer_prefix(*found);
}

WsAdmission admit_upgrade(const WsKeys& keys, WsEndpointKind kind, const std::optional<std::string>& credential) {
    if (!keys.demands_key(kind)) return WsAdmission::Authenticated;
    if (credential) return keys.accepts(kind, *credential) ? WsAdmission::Authenticated : WsAdmission::InvalidKey;
    return kind == WsEndpointKind::Spans ? WsAdmission::AwaitingAuth : WsAdmission::MissingCredential;
}

WsSpanOwner span_owner(const nlohmann::json& span) {
    WsSpanOwner owner;
    const auto attributes = span.find("attributes");
    if (attributes == span.end() || !attributes->is_array()) return owner;
    for (const nlohmann::json& attribute : *attributes) {
        if (!attribute.is_object()) continue;
        const auto key = attribute.find("key");
        const auto value = attribute.find("value");
        if (key == attribute.end() || !key->is_string() || value == attribute.end() || !value->is_object()) continue;
        const auto text = value->find("stringValue");
        if (text == value->end() || !text->is_string()) continue;
        if (*key == kTokenHashKey) owner.token_hash = text->get<std::string>();
        if (*key == kSessionKey) owner.client_session_id = text->get<std::string>();
    }
    return owner;
}

bool span_visible(const WsKeys& keys, const WsSpanOwner& owner, const WsSpanViewer& viewer) {
    if (!keys.admin_key.empty() && keys_equal(std::string(viewer.token), keys.admin_key)) return true;
    if (!owner.token_hash.empty()) return owner.token_hash == viewer.token_hash;
    return keys.api_key.empty() && !owner.client_session_id.empty() &&
           owner.client_session_id == viewer.client_session_id;
}

std::string span_stream_message(const nlohmann::json& span) {
    nlohmann::json copy = span;
    const auto attributes = copy.find("attributes");
    if (attributes != copy.end() && attributes->is_array()) {
        auto& list = attributes->get_ref<nlohmann::json::array_t&>();
        std::erase_if(list, [](const nlohmann::json& attribute) {
            if (!attribute.is_object()) return false;
            const auto key = attribute.find("key");
            return key != attribute.end() && *key == kTokenHashKey;
        });
    }
    return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbo
