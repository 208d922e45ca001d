#include "server/config/config_set_request.h"

#include <stdexcept>
#include <vector>

#include "server/config/config_validation.h"
#include "server/config/runtime_config.h"
#include "server/utils/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Merges `incoming` into `target`, recording each member that differs under `changed`.
void merge_members(json& target, const json& incoming, json& changed) {
    for (const auto& [key, value] : incoming.items()) {
        const auto it = target.find(key);
        if (it != target.end() && *it == value) continue;
        target[key] = value;
        changed[key] = value;
    }
}

json& ensure_object(json& parent, const std::string& key) {
    json& node = parent[key];
    if (!node.is_object()) node = json::object();
    return node;
}

}  // namespace

NormalizedConfigChanges normalize_config_set_changes(const json& request) {
    NormalizedConfigChanges result;
    json changes = request;

    if (const auto it = changes.find("tessar"); it != changes.end()) {
        const auto channel = changes.find("tessar_channel");
        if (channel != changes.end() && *channel != *it)
            refuse("Ambiguous Tessar channel settings: use only 'tessar_channel'");
        json value = *it;
        changes.erase("tessar");
        changes["tessar_channel"] = std::move(value);
    }

    if (const auto it = changes.find("tessar_channel"); it != changes.end() && it->is_string() && *it == "preview") {
        *it = "stable";
        result.warning = "tessar_channel=preview is deprecated; using tessar_channel=stable";
        LOG_WARNING("") << result.warning;
    }

    const bool has_broadcast = changes.contains("broadcast");
    const bool has_no_broadcast = changes.contains("no_broadcast");
    if (has_broadcast && has_no_broadcast) refuse("Cannot specify both 'broadcast' and 'no_broadcast'");
    if (has_broadcast && !changes["broadcast"].is_boolean()) refuse("'broadcast' must be a boolean");
    if (has_no_broadcast) {
        if (!changes["no_broadcast"].is_boolean()) refuse("'no_broadcast' must be a boolean");
        const bool no_broadcast = changes["no_broadcast"].get<bool>();
        changes.erase("no_broadcast");
        changes["broadcast"] = !no_broadcast;
    }

    std::vector<std::string> flat_keys;
    for (const auto& [key, unused] : changes.items()) {
        const auto underscore = key.find('_');
        if (underscore == std::string::npos) continue;
        if (is_recipe_config_key(std::string_view(key).substr(0, underscore))) flat_keys.push_back(key);
    }
    for (const std::string& flat : flat_keys) {
        const auto underscore = flat.find('_');
        const std::string section = flat.substr(0, underscore);
        const std::string sub_key = flat.substr(underscore + 1);
        if (const auto it = changes.find(section); it != changes.end() && !it->is_object())
            refuse("Ambiguous config: '" + flat + "' conflicts with non-object '" + section + "'");
        json& section_object = changes[section];
        if (section_object.is_null()) section_object = json::object();
        if (const auto it = section_object.find(sub_key); it != section_object.end() && *it != changes[flat])
            refuse("Ambiguous config: both '" + flat + "' and '" + section + "." + sub_key +
                   "' were provided with different values");
        section_object[sub_key] = changes[flat];
        changes.erase(flat);
    }

    result.changes = std::move(changes);
    return result;
}

void RuntimeConfig::merge_changes(const json& changes, json& changed) {
    for (const auto& [key, value] : changes.items()) {
        if (value.is_object() && is_recipe_config_key(key)) {
            json& section = settings_[key];
            if (section.is_null()) section = json::object();
            if (!section.is_object())
                throw std::invalid_argument("'" + key + "' is stored as a non-object and cannot be merged");
            json section_changed = json::object();
            merge_members(section, value, section_changed);
            if (!section_changed.empty()) changed[key] = std::move(section_changed);
        } else if (key == "telemetry" && value.is_object()) {
            json& telemetry = ensure_object(settings_, "telemetry");
            json telemetry_changed = json::object();
            for (const auto& [member, member_value] : value.items()) {
                if (member == "otlp" && member_value.is_object()) {
                    json otlp_changed = json::object();
                    merge_members(ensure_object(telemetry, "otlp"), member_value, otlp_changed);
                    if (!otlp_changed.empty()) telemetry_changed["otlp"] = std::move(otlp_changed);
                } else if (member == "session" && member_value.is_object()) {
                    json& session = ensure_object(telemetry, "session");
                    const auto headers = member_value.find("headers");
                    if (headers == member_value.end() || !headers->is_object()) continue;
                    json headers_changed = json::object();
                    merge_members(ensure_object(session, "headers"), *headers, headers_changed);
                    if (!headers_changed.empty()) telemetry_changed["session"]["headers"] = std::move(headers_changed);
                } else {
                    const auto it = telemetry.find(member);
                    if (it != telemetry.end() && *it == member_value) continue;
                    telemetry[member] = member_value;
                    telemetry_changed[member] = member_value;
                }
            }
            if (!telemetry_changed.empty()) changed["telemetry"] = std::move(telemetry_changed);
        } else if (key == "broadcast") {
            const bool old_value = broadcast_unlocked();
            const bool new_value = value.get<bool>();
            settings_["broadcast"] = new_value;
            broadcast_override_.reset();
            if (new_value != old_value) changed["broadcast"] = new_value;
        } else if (key == "allowed_origins") {
            const std::string old_value = allowed_origins_unlocked();
            const std::string new_value = value.is_string() ? value.get<std::string>() : std::string();
            settings_["allowed_origins"] = new_value;
            allowed_origins_override_ = new_value;
            if (new_value != old_value) changed["allowed_origins"] = new_value;
        } else {
            const auto it = settings_.find(key);
            if (it != settings_.end() && *it == value) continue;
            settings_[key] = value;
            changed[key] = value;
        }
    }
}

json RuntimeConfig::apply_set_request(const json& request, const ChangedCallback& on_changed,
                                      const CommitCallback& on_commit) {
    if (!request.is_object() || request.empty())
        throw std::invalid_argument("Request body must be a non-empty JSON object");
    NormalizedConfigChanges normalized = normalize_config_set_changes(request);
    for (const auto& [key, value] : normalized.changes.items()) validate_config_key(key, value);

    // One set request at a time: each one's merge, effects and save form a
    // unit, so a later request never interleaves with an earlier one's rollback.
    std::lock_guard serial(set_request_mutex_);

    json changed = json::object();
    json updated = json::object();
    json saved_settings;
    std::optional<bool> saved_broadcast_override;
    std::optional<std::string> saved_origins_override;
    {
        std::unique_lock lock(lock_);
        saved_settings = settings_;
        saved_broadcast_override = broadcast_override_;
        saved_origins_override = allowed_origins_override_;
        try {
            merge_changes(normalized.changes, changed);
        } catch (...) {
            settings_ = std::move(saved_settings);
            broadcast_override_ = saved_broadcast_override;
            allowed_origins_override_ = saved_origins_override;
            throw;
        }
        for (const auto& [key, value] : normalized.changes.items()) updated[key] = value;
    }

    try {
        if (on_changed && !changed.empty()) on_changed(changed);
        if (on_commit) on_commit(updated);
    } catch (...) {
        // Put back what was there and let the effects follow the old values again.
        json restored = json::object();
        {
            std::unique_lock lock(lock_);
            settings_ = std::move(saved_settings);
            broadcast_override_ = saved_broadcast_override;
            allowed_origins_override_ = saved_origins_override;
            for (const auto& [key, value] : changed.items()) {
                if (key == "broadcast") {
                    restored[key] = broadcast_unlocked();
                } else if (key == "allowed_origins") {
                    restored[key] = allowed_origins_unlocked();
                } else if (value.is_object()) {
                    // Only the inner keys that changed, with their old values.
                    json old_section = json::object();
                    const auto stored = settings_.find(key);
                    for (const auto& [sub, unused] : value.items()) {
                        if (stored != settings_.end() && stored->is_object() && stored->contains(sub))
                            old_section[sub] = stored->at(sub);
                        else
                            old_section[sub] = nullptr;
                    }
                    restored[key] = std::move(old_section);
                } else {
                    const auto stored = settings_.find(key);
                    restored[key] = stored != settings_.end() ? *stored : json();
                }
            }
        }
        if (on_changed && !restored.empty()) {
            try {
                on_changed(restored);
            } catch (const std::exception& e) {
                LOG_ERROR("RuntimeConfig")
                    << "Restoring the previous settings after a failed change failed: " << e.what();
            } catch (...) {
                LOG_ERROR("RuntimeConfig") << "Restoring the previous settings after a failed change failed";
            }
        }
        throw;
    }

    json result = {{"status", "success"}, {"updated", std::move(updated)}};
    if (!normalized.warning.empty()) result["message"] = normalized.warning;
    return result;
}

}  // namespace nimbo
