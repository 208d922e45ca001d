#pragma once
// The secrets a settings document may hold: API keys and tokens under any
// name that says so, the values of the OTLP exporter's headers, and the value
// of each secret flag inside a backend argument setting. Configuration reads
// show each as a marker, and a set request that sends the marker back for
// one keeps the stored secret.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

inline constexpr const char* kRedactedSetting = "[REDACTED]";

// A member name that holds a secret: it ends in "key", "token", "secret" or
// "password" in any letter case (api_key, hf_token, client_secret).
bool is_secret_setting_name(std::string_view name);

// The document with every secret value shown as kRedactedSetting.
nlohmann::json redact_secret_settings(const nlohmann::json& settings);

// In the normalised changes of a set request, every secret sent as the marker
// (or, for an argument setting, as its shown form) is put back to its value in
// `current`; a marker for a secret that `current` does not hold is dropped.
void keep_redacted_secrets(nlohmann::json& changes, const nlohmann::json& current);

}  // namespace nimbo
