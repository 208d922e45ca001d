/*
 * Applies a live set request to the running settings as one unit, or leaves them as they were. The
 * request is normalised into the nested form, checked key by key, then merged into settings_ and
 * overrides_ under lock_, while a second document collects what differs. That document goes to
 * on_changed, whereas on_commit gets the whole normalised request. A failure before or in
 * on_changed keeps or restores the old documents; one in on_commit does not. The merge methods and
 * current_values_unlocked take no lock, so their caller must hold it.
 */
#include "server/config/config_set_request.h"

#include <stdexcept>
#include <vector>

#include "server/config/config_validation.h"
#include "server/config/runtime_config.h"
#include "server/config/secret_settings.h"
#include "server/config/settings_table.h"
#include "server/utils/log/log.h"

namespace nimbo {

using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Merges `incoming` into `target`, recording each member that differs under `changed`.
void merge_members(json& target, const json& incoming, json& changed) {
    // The comparison is deep but the merge is one level: a member that is itself an object
    // replaces the stored one whole. With {"a":1,"b":2} stored, {"a":1,"b":3} writes and records b
    // alone.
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
        // The value is copied out because the erase ends the iterator. Equal values under both
        // names are accepted and become one.
        json value = *it;
        changes.erase("tessar");
        changes["tessar_channel"] = std::move(value);
    }

    // Comes after the fold above, so {"tessar":"preview"} also ends as tessar_channel "stable"
    // with the warning.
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

    // Keys are gathered first because the second loop inserts sections and erases flat keys, which
    // would upset an iteration over the same object.
    std::vector<std::string> flat_keys;
    for (const auto& [key, unused] : changes.items()) {
        const auto underscore = key.find('_');
        if (underscore == std::string::npos) continue;
        if (is_recipe_config_key(std::string_view(key).substr(0, underscore))) flat_keys.push_back(key);
    }
    for (const std::string& flat : flat_keys) {
        // The split is at the first underscore, so "<section>_cpu_args" gives the member
        // "cpu_args" of that section.
        const auto underscore = flat.find('_');
        const std::string section = flat.substr(0, underscore);
        const std::string sub_key = flat.substr(underscore + 1);
        if (const auto it = changes.find(section); it != changes.end() && !it->is_object())
            refuse("Ambiguous config: '" + flat + "' conflicts with non-object '" + section + "'");
        json& section_object = changes[section];
        // A null here can only be the member operator[] has just added, since a null sent in the
        // request was refused above as a non-object.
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

// Goes down into nested objects where a plain merge would replace them whole, so setting one otlp
// member or one session header keeps the others. Each level collects its own differences and is
// added to its parent only when non-empty, so a request that changes nothing leaves no "telemetry"
// entry in changed.
void RuntimeConfig::merge_telemetry(const json& value, json& changed) {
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
            merge_members(telemetry, json{{member, member_value}}, telemetry_changed);
        }
    }
    if (!telemetry_changed.empty()) changed["telemetry"] = std::move(telemetry_changed);
}

// Writes into settings_ as it goes and may throw midway; the caller holds copies and puts them
// back.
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
            merge_telemetry(value, changed);
        } else if (key == "broadcast") {
            // The command-line value is what was in force; a set replaces it.
            const bool old_value = read_unlocked<bool>(setting_row(key));
            // The old value is read before the override is erased, or it would be lost. With a
            // stored true forced to false, setting true records a change and setting false records
            // none, though both are written to settings_.
            const bool new_value = value.get<bool>();
            settings_[key] = new_value;
            overrides_.erase(key);
            if (new_value != old_value) changed[key] = new_value;
        } else if (key == "allowed_origins") {
            // A live set beats the environment for the rest of the run.
            const std::string old_value = read_unlocked<std::string>(setting_row(key));
            const std::string new_value = value.is_string() ? value.get<std::string>() : std::string();
            settings_[key] = new_value;
            overrides_[key] = new_value;
            if (new_value != old_value) changed[key] = new_value;
        } else if (const auto forced = overrides_.find(key); forced != overrides_.end()) {
            // The command line forced this value for the run; a set replaces it.
            const json old_value = forced->second;
            // old_value is a copy because this erase destroys the entry it came from.
            overrides_.erase(forced);
            settings_[key] = value;
            if (value != old_value) changed[key] = value;
        } else {
            merge_members(settings_, json{{key, value}}, changed);
        }
    }
}

// Gives the values now in force for the keys of changed, in a similar shape, so that on_changed
// can be called again after a rollback. Null stands for a key that settings_ does not hold.
json RuntimeConfig::current_values_unlocked(const json& changed) const {
    json current = json::object();
    for (const auto& [key, value] : changed.items()) {
        const auto stored = settings_.find(key);
        if (key == "broadcast") {
            current[key] = read_unlocked<bool>(setting_row(key));
        } else if (key == "allowed_origins") {
            current[key] = read_unlocked<std::string>(setting_row(key));
        } else if (value.is_object()) {
            // Only the inner keys that changed.
            json section = json::object();
            for (const auto& [sub, unused] : value.items()) {
                const bool has = stored != settings_.end() && stored->is_object() && stored->contains(sub);
                // Selection goes one level down: a changed session header brings back the whole
                // stored session object.
                section[sub] = has ? stored->at(sub) : json();
            }
            current[key] = std::move(section);
        } else {
            current[key] = stored != settings_.end() ? *stored : json();
        }
    }
    return current;
}

// Puts both documents back, then hands on_changed the old values once the lock is released. A
// failure of that callback is logged and not thrown, because the caller is about to rethrow the
// first error.
void RuntimeConfig::undo_set_request(SavedState saved, const json& changed, const ChangedCallback& on_changed) {
    json restored;
    {
        std::unique_lock lock(lock_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        settings_ = std::move(saved.settings);
        overrides_ = std::move(saved.overrides);
        restored = current_values_unlocked(changed);
    }
    if (!on_changed || restored.empty()) return;
    try {
        on_changed(restored);
    } catch (const std::exception& e) {
        LOG_ERROR("RuntimeConfig") << "Restoring the previous settings after a failed change failed: " << e.what();
    } catch (...) {
        LOG_ERROR("RuntimeConfig") << "Restoring the previous settings after a failed change failed";
    }
}

json RuntimeConfig::apply_set_request(const json& request, const ChangedCallback& on_changed,
                                      const CommitCallback& on_commit) {
    if (!request.is_object() || request.empty())
        throw std::invalid_argument("Request body must be a non-empty JSON object");
    NormalizedConfigChanges normalized = normalize_config_set_changes(request);

    // One set request at a time: each one's merge, effects and save form a
    // unit, so a later request never interleaves with an earlier one's rollback.
    std::lock_guard serial(set_request_mutex_);
    // The snapshot is taken under set_request_mutex_, so no other set request can change the
    // stored secrets before this one merges. Validation then covers the entire request, so one bad
    // key refuses all of it before anything is merged.
    keep_redacted_secrets(normalized.changes, snapshot());
    for (const auto& [key, value] : normalized.changes.items()) validate_config_key(key, value);

    SavedState saved;
    json changed = json::object();
    {
        std::unique_lock lock(lock_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        saved = {settings_, overrides_};
        try {
            merge_changes(normalized.changes, changed);
        } catch (...) {
            // No callback has run yet, so putting the documents back is enough; undo_set_request
            // would also call on_changed.
            settings_ = std::move(saved.settings);
            overrides_ = std::move(saved.overrides);
            throw;
        }
    }
    const json& updated = normalized.changes;
    try {
        if (on_changed && !changed.empty()) on_changed(changed);
    } catch (...) {
        undo_set_request(std::move(saved), changed, on_changed);
        throw;
    }
    // The change is in force from here on; a failed save does not take it back.
    try {
        // Gets the normalised request and not just the differences: a broadcast that the command
        // line already forced to the same value leaves changed empty, yet it still has to be
        // saved.
        if (on_commit) on_commit(updated);
    } catch (const std::exception& e) {
        throw SettingsNotSavedError(std::string("The settings were changed, but config.json was not saved: ") +
                                    e.what());
    }

    // Echoes the normalised form, so {"no_broadcast":true} is answered with broadcast false.
    json result = {{"status", "success"}, {"updated", redact_secret_settings(updated)}};
    if (!normalized.warning.empty()) result["message"] = normalized.warning;
    return result;
}

}  // namespace nimbo
