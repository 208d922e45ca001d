/*
 * Masks secrets in a copy of the settings and restores them when the masked form comes back. Both
 * directions walk the document recursively, carrying the member names from the root in a path, and
 * share the same name tests, so what one hides the other recognises.
 */
#include "server/config/secret_settings.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/recipes/argument_redaction.h"
#include "server/utils/text/text.h"

namespace nimbo {

using nlohmann::json;

namespace {

using Path = std::vector<std::string>;

// Every member of the exporter's headers is a secret, whatever its name.
bool holds_only_secrets(const Path& path) { return path == Path{"telemetry", "otlp", "headers"}; }

bool is_argument_setting(const std::string& name) { return name == "args" || name.ends_with("_args"); }

void redact_node(json& node, Path& path);

void redact_members(json& object, Path& path) {
    const bool all_secret = holds_only_secrets(path);
    for (auto& [name, member] : object.items()) {
        if (member.is_null()) continue;
        // This test comes first, so a header named x_args is hidden whole instead of having only
        // its secret flags masked.
        if (all_secret || is_secret_setting_name(name)) {
            member = kRedactedSetting;
        } else if (member.is_string() && is_argument_setting(name)) {
            member = redact_argument_text(member.get<std::string>(), kRedactedSetting);
        } else {
            path.push_back(name);
            redact_node(member, path);
            path.pop_back();
        }
    }
}

void redact_node(json& node, Path& path) {
    if (node.is_object()) {
        redact_members(node, path);
    } else if (node.is_array()) {
        // Elements of a list (catalog entries, providers) are their own
        // documents: only names inside them mark secrets.
        Path inside;
        for (json& element : node) redact_node(element, inside);
    }
}

const json* member_of(const json* object, const std::string& name) {
    if (object == nullptr || !object->is_object()) return nullptr;
    const auto it = object->find(name);
    return it == object->end() ? nullptr : &*it;
}

// `current` is the stored counterpart of `changes`, or null when there is none; the walk still
// goes on then, so that markers deeper down are dropped.
void keep_secrets(json& changes, const json* current, Path& path) {
    if (changes.is_array()) {
        Path inside;
        // Elements pair by position: with two stored and three sent, the third has no counterpart
        // and loses its markers.
        for (size_t i = 0; i < changes.size(); ++i) {
            const json* stored =
                current != nullptr && current->is_array() && i < current->size() ? &(*current)[i] : nullptr;
            keep_secrets(changes[i], stored, inside);
        }
        return;
    }
    if (!changes.is_object()) return;
    const bool all_secret = holds_only_secrets(path);
    // Erasing during the loop would invalidate its iterator, so names are collected first.
    std::vector<std::string> dropped;
    for (auto& [name, value] : changes.items()) {
        const json* stored = member_of(current, name);
        if ((all_secret || is_secret_setting_name(name)) && value.is_string() && value == kRedactedSetting) {
            if (stored != nullptr)
                value = *stored;
            else
                dropped.push_back(name);
        } else if (value.is_string() && is_argument_setting(name) && stored != nullptr && stored->is_string()) {
            const std::string text = stored->get<std::string>();
            // The stored text is masked again and compared whole; a match means the arguments came
            // back unedited.
            if (value != *stored && value == redact_argument_text(text, kRedactedSetting)) value = text;
        } else {
            path.push_back(name);
            keep_secrets(value, stored, path);
            path.pop_back();
        }
    }
    for (const std::string& name : dropped) changes.erase(name);
}

}  // namespace

// HF_TOKEN matches through its lowercase form; max_tokens does not, because it ends in "s".
bool is_secret_setting_name(std::string_view name) {
    const std::string lower = utils::to_lower(name);
    for (const char* ending : {"key", "token", "secret", "password"}) {
        if (lower.ends_with(ending)) return true;
    }
    return false;
}

json redact_secret_settings(const json& settings) {
    json shown = settings;
    Path path;
    redact_node(shown, path);
    return shown;
}

// `changes` must be nested from the document root, because the headers rule compares the full path
// and a dotted key would not match it.
void keep_redacted_secrets(json& changes, const json& current) {
    Path path;
    keep_secrets(changes, &current, path);
}

}  // namespace nimbo
