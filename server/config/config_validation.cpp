/*
 * Checks settings against the rows of the settings table, for live set requests and for documents
 * loaded from disk. The checks are built from check_setting and its parts, which refuse a value by
 * throwing std::invalid_argument with a message naming the setting. A set request stops at its
 * first bad value, while a loaded document can be repaired instead: replace_refused_values and
 * bring_into_range change it in place and return what was replaced. Rows name group members by
 * their full dotted path, so the walks cut a prefix off each row key to find the member in its
 * object. Recipe section members are looked up through find_recipe_row.
 */
#include "server/config/config_validation.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "server/config/runtime_config.h"
#include "server/config/settings_catalog.h"
#include "server/config/settings_table.h"
#include "server/model_catalogs_setting.h"
#include "server/recipes/backend_args.h"
#include "server/recipes/recipe_backend_support.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"
#include "server/utils/text/byte_rate.h"
#include "server/utils/text/text.h"
#include "server/utils/text/url_utils.h"

namespace nimbo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// Runs before the other checks of a row, which read the value as a given type and rely on this.
// The integer test goes by the JSON form, so 5 passes and 5.0 does not. A row of type Any passes
// here, and its rule has to test the type itself.
void check_type(const SettingRow& row, const std::string& name, const json& value) {
    using enum SettingType;
    switch (row.type) {
    case Boolean:
        if (!value.is_boolean()) refuse(quoted(name) + " must be a boolean");
        return;
    case Integer:
        if (!value.is_number_integer()) refuse(quoted(name) + " must be an integer");
        return;
    case Number:
        if (!value.is_number()) refuse(quoted(name) + " must be a number");
        return;
    case String:
        if (!value.is_string()) refuse(quoted(name) + " must be a string");
        // No setting's text may hold one: a path or name would end early.
        if (value.get_ref<const std::string&>().find('\0') != std::string::npos)
            refuse(quoted(name) + " must not hold a NUL character");
        return;
    case Array:
        if (!value.is_array()) refuse(quoted(name) + " must be an array");
        return;
    case Object:
    case Group:
        if (!value.is_object()) refuse(quoted(name) + " must be an object");
        return;
    case Any:
        return;
    }
}

// The high end is always included, the low end unless low_open is set. With a range of 0 to 10, 0
// passes when closed and is refused when open, and 10 passes in both cases.
bool within(const SettingLimits& limits, double number) {
    const bool low_ok = limits.low_open ? number > limits.low : number >= limits.low;
    return low_ok && number <= limits.high;
}

// `value` has the row's type; any JSON number converts to a double without undefined behaviour.
void check_limits(const SettingRow& row, const std::string& name, const json& value) {
    // The rule text doubles as the mark that a range is set: without it low and high are not
    // looked at.
    if (row.limits.rule.empty()) return;
    if (!within(row.limits, value.get<double>())) refuse(quoted(name) + " " + row.limits.rule);
}

void check_choices(const SettingRow& row, const std::string& name, const json& value) {
    const auto& values = row.choices.values;
    // An empty list means no restriction. A row with choices must be of type String, since the
    // value is read as text.
    if (values.empty()) return;
    if (std::find(values.begin(), values.end(), value.get<std::string>()) == values.end())
        refuse(quoted(name) + " " + row.choices.rule);
}

void check_log_file(const std::string& name, const json& value) {
    const std::string text = value.get<std::string>();
    if (text.empty() || text == "auto" || text == "enabled" || text == "disabled") return;
    std::error_code ec;
    // The error_code form does not throw: a path that does not exist yet, or cannot be examined,
    // is accepted. Only an existing directory is refused.
    if (fs::is_directory(utils::utf8_to_path(text), ec) && !ec)
        refuse(quoted(name) + " path cannot be a directory: " + text);
}

void check_websocket_port(const std::string& name, const json& value) {
    const std::string message = quoted(name) + " must be \"auto\" or an integer 0-65535";
    if (value.is_string()) {
        if (value.get<std::string>() != "auto") refuse(message);
        return;
    }
    if (!value.is_number_integer()) refuse(message);
    // The cast to unsigned lets one comparison catch both ends: -1 becomes 18446744073709551615,
    // which is above 65535.
    if (static_cast<uint64_t>(value.get<int64_t>()) > 65535) refuse(quoted(name) + " must be between 0 and 65535");
}

void check_byte_rate(const std::string& name, const json& value) {
    if (!value.is_string()) refuse(quoted(name) + " must be a byte rate string");
    if (utils::parse_byte_rate(value.get<std::string>()) < 0)
        refuse(quoted(name) +
               " must be a byte rate like \"512\", \"100K\", \"10M\", etc. Use \"\" for unlimited download speed");
}

void check_https_origin(const std::string& name, const json& value) {
    if (!value.is_string() || !utils::is_https_origin(value.get<std::string>()))
        refuse(quoted(name) +
               " must be an https:// address with a host and nothing after it, like \"https://www.bing.com\"");
}

// The row's limits have been checked: the value fits 32 bits.
void check_unlimited_or_positive(const std::string& name, const json& value) {
    const int32_t v = value.get<int32_t>();
    // Values -1, 1 and 2 pass; 0 and -2 are refused. A single range cannot express that gap, hence
    // the rule on top of the limits.
    if (v != -1 && v <= 0) refuse(quoted(name) + " must be -1 (unlimited) or a positive integer");
}

void check_semantics(const std::string& name, const json& value) {
    for (const auto& item : value) {
        if (!item.is_string()) refuse(quoted(name) + " items must be strings");
        const std::string s = item.get<std::string>();
        if (s != "openinference" && s != "otel_genai")
            refuse(quoted(name) + " items must be 'openinference' or 'otel_genai'");
    }
}

// A set stores the list form; a single name in config.json is still read.
void check_header_names(const std::string& name, const json& value) {
    if (!value.is_array()) refuse(quoted(name) + " must be an array of header names, like [\"x-session-id\"]");
    for (const auto& item : value) {
        if (!item.is_string()) refuse(quoted(name) + " elements must be strings");
        if (!utils::is_http_token(item.get_ref<const std::string&>()))
            refuse(quoted(name) + " elements must be header names, like \"x-session-id\"");
    }
}

void check_header_map(const std::string& name, const json& value) {
    for (const auto& [header, text] : value.items()) {
        if (!utils::is_http_token(header))
            refuse(quoted(name) + " names must be header names (letters, digits and !#$%&'*+-.^_`|~)");
        // The length 3 is given because the literal holds a NUL, which would otherwise end the
        // text and drop out of the search. The type test comes first, so get_ref sees only
        // strings.
        if (!text.is_string() ||
            text.get_ref<const std::string&>().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            refuse(quoted(name) + " values must be strings without CR, LF or NUL");
    }
}

void check_host_address(const std::string& name, const json& value) {
    // get_ref throws an exception other than a refusal for a value that is not a string, so a row
    // with this rule has to be of type String.
    if (!utils::is_host_name_or_address(value.get_ref<const std::string&>()))
        refuse(quoted(name) + " must be an IP address or a host name, like \"localhost\" or \"0.0.0.0\"");
}

void check_http_endpoint(const std::string& name, const json& value) {
    const std::string& text = value.get_ref<const std::string&>();
    // An empty text means no endpoint and passes here, unlike in check_http_base.
    if (!text.empty() && !utils::is_http_url(text))
        refuse(quoted(name) + " must be an http:// or https:// URL with a host, like " +
               "\"http://localhost:4318/v1/traces\", or \"\" for none");
}

// A base the server downloads from: the URL is logged and shown, so a key
// must never travel in it.
void check_http_base(const std::string& name, const json& value) {
    if (!utils::is_http_url(value.get_ref<const std::string&>()))
        refuse(quoted(name) + " must be an http:// or https:// URL with a host and no user information, like " +
               "\"https://github.com\"");
}

// `section` is empty outside recipe sections; `name` is how messages call the setting.
void check_rule(const SettingRow& row, const std::string& section, const std::string& key, const std::string& name,
                const json& value) {
    using enum SettingRule;
    // Some rules test the value's type themselves and others rely on check_type having done so; a
    // new rule has to be paired with a row type that fits.
    switch (row.rule) {
    case None:
        return;
    case LogFile:
        return check_log_file(name, value);
    case WebsocketPort:
        return check_websocket_port(name, value);
    case ByteRate:
        return check_byte_rate(name, value);
    case ModelCatalogs:
        return validate_model_catalogs_setting(value);
    case ExtraModelsDir:
        return validate_extra_models_dir(value.get<std::string>());
    case UnlimitedOrPositive:
        return check_unlimited_or_positive(name, value);
    case Semantics:
        return check_semantics(name, value);
    case HeaderNames:
        return check_header_names(name, value);
    case HeaderMap:
        return check_header_map(name, value);
    case HostAddress:
        return check_host_address(name, value);
    case HttpEndpoint:
        return check_http_endpoint(name, value);
    case HttpBase:
        return check_http_base(name, value);
    case BackendChoice:
        return validate_recipe_backend_choice(section, value.get<std::string>());
    case BinSetting:
        return validate_bin_setting(section, key, value.get<std::string>());
    case PathSetting:
        return validate_path_setting(section, key, value.get<std::string>(), false);
    case HttpsOrigin:
        return check_https_origin(name, value);
    case BackendArgs:
        if (!value.is_string()) return;
        // A setting is the admin's own; whether it may run downloaded code is decided where a load uses it.
        if (const std::string refusal = backends::check_forbidden_args(name, value.get<std::string>(), true);
            !refusal.empty())
            refuse(refusal);
        return;
    }
}

// Declared ahead because check_group and check_setting call each other, which is how groups inside
// groups are checked.
void check_setting(const SettingRow& row, const std::string& section, const std::string& key, const json& value);

// Unknown members are refused before any member's value is checked.
void check_group(const SettingRow& group, const json& value) {
    const auto& members = setting_members(group);
    for (const auto& [key, unused] : value.items()) {
        const std::string path = group.key + "." + key;
        if (std::none_of(members.begin(), members.end(), [&](const SettingRow* m) { return m->key == path; }))
            refuse("Unknown config key: '" + path + "'");
    }
    // Members absent from the object are skipped, so a partial group is valid. For a group
    // "telemetry" and a member row "telemetry.otlp" the substr starts at 10 and yields "otlp".
    for (const SettingRow* member : members) {
        const auto it = value.find(member->key.substr(group.key.size() + 1));
        if (it != value.end()) check_setting(*member, "", member->key, *it);
    }
}

void check_setting(const SettingRow& row, const std::string& section, const std::string& key, const json& value) {
    const std::string name = section.empty() ? key : section + "." + key;
    // The order matters: type first, so that the limits and choices can read the value, and a
    // group's members before the rule of the group itself.
    check_type(row, name, value);
    check_limits(row, name, value);
    check_choices(row, name, value);
    if (row.type == SettingType::Group) check_group(row, value);
    check_rule(row, section, key, name, value);
}

// The recipe-section row of `key`: its own name, else a backend key form ("*_args", "*_bin").
const SettingRow* find_recipe_row(const std::string& section, const std::string& key) {
    // Rows are tried in table order and the first match wins. A row key such as "*_args" is
    // matched by its ending "_args" through is_recipe_backend_key; a row key without the star must
    // equal the name.
    for (const SettingRow* row : recipe_setting_rows()) {
        if (row->key.starts_with('*') ? is_recipe_backend_key(section, key, std::string_view(row->key).substr(1))
                                      : row->key == key)
            return row;
    }
    return nullptr;
}

}  // namespace

void validate_config_key(const std::string& key, const json& value) {
    // A top-level row that is not settable falls through, and unless it names a recipe section a
    // set request gets the same answer for it as for an unknown key.
    if (const SettingRow* row = find_setting(key); row != nullptr && is_top_level_row(*row) && row->settable) {
        check_setting(*row, "", key, value);
    } else if (is_recipe_config_key(key)) {
        if (!value.is_object()) refuse(quoted(key) + " must be an object");
        for (const auto& [sub_key, sub_value] : value.items()) validate_recipe_section_key(key, sub_key, sub_value);
    } else {
        refuse("Unknown config key: '" + key + "'");
    }
}

namespace {

// The members of a group's object that name none of its rows, and those of its groups' objects.
void unknown_members(const SettingRow& group, const json& value, std::vector<std::string>& unknown) {
    const auto& members = setting_members(group);
    for (const auto& [member, member_value] : value.items()) {
        const std::string path = group.key + "." + member;
        const auto row =
            std::find_if(members.begin(), members.end(), [&](const SettingRow* m) { return m->key == path; });
        if (row == members.end())
            unknown.push_back(path);
        else if ((*row)->type == SettingType::Group && member_value.is_object())
            unknown_members(**row, member_value, unknown);
    }
}

}  // namespace

std::vector<std::string> unknown_config_keys(const json& document) {
    std::vector<std::string> unknown;
    if (!document.is_object()) return unknown;
    for (const auto& [key, value] : document.items()) {
        // Unlike validate_config_key this does not ask for settable, so a key that the file may
        // hold but a set request refuses is not reported as unknown.
        if (const SettingRow* row = find_setting(key); row != nullptr && is_top_level_row(*row)) {
            if (row->type == SettingType::Group && value.is_object()) unknown_members(*row, value, unknown);
        } else if (is_recipe_config_key(key)) {
            if (!value.is_object()) continue;
            for (const auto& [member, unused] : value.items()) {
                if (find_recipe_row(key, member) == nullptr) unknown.push_back(key + "." + member);
            }
        } else {
            unknown.push_back(key);
        }
    }
    return unknown;
}

namespace {

std::vector<const SettingRow*> top_level_rows() {
    std::vector<const SettingRow*> top;
    for (const SettingRow& row : settings_table()) {
        if (is_top_level_row(row)) top.push_back(&row);
    }
    return top;
}

// `rows` are the top-level rows or one group's members; `document` holds them.
void validate_loaded_rows(const std::vector<const SettingRow*>& rows, const json& document, size_t prefix) {
    for (const SettingRow* row : rows) {
        // prefix is 0 for top-level rows and the group key's length plus one for its members,
        // which leaves the bare member name.
        const auto it = document.find(row->key.substr(prefix));
        if (it == document.end()) continue;
        // Full checking is for rows marked check_at_start. An unmarked group is only descended
        // into, so each member follows its own mark; the remaining rows get the type check alone,
        // and Lenient ones none. A group value that is not an object reaches that last branch.
        if (row->check_at_start) {
            check_setting(*row, "", row->key, *it);
        } else if (row->type == SettingType::Group && it->is_object()) {
            validate_loaded_rows(setting_members(*row), *it, row->key.size() + 1);
        } else if (row->read != SettingRead::Lenient) {
            check_type(*row, row->key, *it);
        }
    }
}

}  // namespace

namespace {

// The keys that may stand beside `parent`'s unknown member ("" for the top level).
std::vector<std::string> known_keys_of(const std::string& parent) {
    // The candidates depend on the parent: top-level rows and recipe sections, the members of a
    // group, or the keys of a recipe's section. A parent that is none of these gives an empty
    // list.
    std::vector<std::string> keys;
    if (parent.empty()) {
        for (const SettingRow& row : settings_table()) {
            if (is_top_level_row(row)) keys.push_back(row.key);
        }
        for (const backends::RecipeDef* recipe : backends::recipe_defs()) {
            if (is_recipe_config_key(backends::recipe_section_key(*recipe)))
                keys.push_back(backends::recipe_section_key(*recipe));
        }
    } else if (const SettingRow* group = find_setting(parent); group != nullptr) {
        for (const SettingRow* member : setting_members(*group)) keys.push_back(member->key.substr(parent.size() + 1));
    } else if (const backends::RecipeDef* recipe = backends::find_recipe_def_by_section(parent); recipe != nullptr) {
        const json defaults = expand_recipe_defaults(*recipe);
        for (const auto& [key, unused] : defaults.items()) keys.push_back(key);
        for (const SettingRow* row : recipe_setting_rows()) {
            // A backend key form stands for every backend of the recipe ("system_bin", "cpu_args").
            const std::vector<std::string> forms =
                row->key.starts_with('*') ? recipe_backend_keys(parent, std::string_view(row->key).substr(1))
                                          : std::vector<std::string>{row->key};
            for (const std::string& form : forms) {
                if (std::find(keys.begin(), keys.end(), form) == keys.end()) keys.push_back(form);
            }
        }
    }
    return keys;
}

}  // namespace

std::string nearest_config_key(const std::string& unknown) {
    // Splits at the last dot, so only the last part is compared, among its possible siblings. For
    // "telemetry.otlp.endpont" the parent is "telemetry.otlp" and the compared word "endpont"; the
    // parent is put back in front of the word found.
    const size_t dot = unknown.rfind('.');
    const std::string parent = dot == std::string::npos ? "" : unknown.substr(0, dot);
    const std::string near = utils::nearest_word(unknown.substr(parent.empty() ? 0 : dot + 1), known_keys_of(parent));
    if (near.empty()) return "";
    return parent.empty() ? near : parent + "." + near;
}

namespace {

// The top of the row's range when `value` lies above it. Only tops were added
// or lowered since settings files were first written, so only a value above
// the range can be one an earlier build accepted.
std::optional<json> nearest_in_range(const SettingRow& row, const json& value) {
    const bool typed = row.type == SettingType::Integer ? value.is_number_integer() : value.is_number();
    // The type test comes before get<double>(), which needs a number. With a top of 65535, 70000
    // gives 65535, while 70000.5 in an Integer row gives nothing because its type is wrong.
    if (row.limits.rule.empty() || !typed || value.get<double>() <= row.limits.high) return std::nullopt;
    return row.type == SettingType::Integer ? json(static_cast<int64_t>(row.limits.high)) : json(row.limits.high);
}

void replace_out_of_range(const SettingRow& row, const std::vector<std::string>& path, const std::string& name,
                          json& value, std::vector<SettingReplacement>& replaced) {
    // Clamping is opt-in: an out-of-range value in a row without this mark stays as it is.
    if (!row.clamp_at_start) return;
    std::optional<json> nearest = nearest_in_range(row, value);
    if (!nearest) return;
    // The record is made before the assignment, since it needs the old value and nearest is moved
    // from afterwards.
    replaced.push_back(
        {.path = path, .refusal = quoted(name) + " " + row.limits.rule, .was = value.dump(), .now = nearest->dump()});
    value = std::move(*nearest);
}

// `rows` are the top-level rows or one group's members; `document` holds them at `path`.
void bring_rows_into_range(const std::vector<const SettingRow*>& rows, json& document, size_t prefix,
                           const std::vector<std::string>& path, std::vector<SettingReplacement>& replaced) {
    for (const SettingRow* row : rows) {
        const std::string key = row->key.substr(prefix);
        const auto it = document.find(key);
        if (it == document.end()) continue;
        std::vector<std::string> at = path;
        at.push_back(key);
        // A group's own limits are not looked at; the walk goes on to its members, and a group
        // value that is not an object is left alone.
        if (row->type == SettingType::Group) {
            if (it->is_object()) bring_rows_into_range(setting_members(*row), *it, row->key.size() + 1, at, replaced);
        } else {
            replace_out_of_range(*row, at, row->key, *it, replaced);
        }
    }
}

}  // namespace

std::vector<SettingReplacement> bring_into_range(json& settings) {
    std::vector<SettingReplacement> replaced;
    if (!settings.is_object()) return replaced;
    bring_rows_into_range(top_level_rows(), settings, 0, {}, replaced);
    for (auto& [section, members] : settings.items()) {
        if (!is_recipe_config_key(section) || !members.is_object()) continue;
        // Values are overwritten in place and no member is added or erased, so the changes do not
        // disturb the iteration.
        for (auto& [key, value] : members.items()) {
            if (const SettingRow* row = find_recipe_row(section, key))
                replace_out_of_range(*row, {section, key}, section + "." + key, value, replaced);
        }
    }
    return replaced;
}

// Throws at the first value that fails. The walk covers top-level rows and their groups, not the
// members of recipe sections.
void validate_loaded_settings(const json& settings) { validate_loaded_rows(top_level_rows(), settings, 0); }

namespace {

// Rules that ask this machine rather than the value: a file may appear, a
// backend be installed, and the catalogs' reader takes the entries it can use.
bool asks_the_machine(SettingRule rule) {
    using enum SettingRule;
    return rule == ExtraModelsDir || rule == BinSetting || rule == PathSetting || rule == BackendChoice ||
           rule == ModelCatalogs;
}

// What a set request refuses the value with, but for a group's members and
// the rules that ask the machine; empty when it takes it.
std::string start_refusal(const SettingRow& row, const std::string& section, const std::string& key,
                          const json& value) {
    const std::string name = section.empty() ? key : section + "." + key;
    // A file may name one header as a text, which a set request stores as a list.
    if (row.rule == SettingRule::HeaderNames && value.is_string())
        return start_refusal(row, section, key, json::array({value}));
    // A refusal becomes a returned text, so that the caller can go on to the next value.
    // Exceptions of other types pass through.
    try {
        check_type(row, name, value);
        // Members are left out because RefusedValues::rows visits them one by one and can then
        // replace a single member instead of the whole group.
        if (row.type == SettingType::Group) return {};
        check_limits(row, name, value);
        check_choices(row, name, value);
        if (!asks_the_machine(row.rule)) check_rule(row, section, key, name, value);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return {};
}

// The end of the row's range nearest to a number beyond it; nothing for any
// other value, and for a number below a range that excludes its low end.
std::optional<json> nearest_range_end(const SettingRow& row, const json& value) {
    // Goes by the row's type, not the JSON number's, so a float beyond an Integer row's range
    // still gets an end: with a top of 65535, 70000.5 gives 65535. 8080.5 lies inside the range
    // and gives nothing, so the default takes its place.
    const bool numeric = row.type == SettingType::Integer || row.type == SettingType::Number;
    if (!numeric || row.limits.rule.empty() || !value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    double end = 0;
    if (number > row.limits.high) {
        end = row.limits.high;
    } else if (number < row.limits.low && !row.limits.low_open) {
        // Needs a closed low end: with low_open that end would itself be refused.
        end = row.limits.low;
    } else {
        return std::nullopt;
    }
    return row.type == SettingType::Integer ? json(static_cast<int64_t>(end)) : json(end);
}

// What a row's getter reads when neither document holds it (a group's is its members').
json row_default(const SettingRow& row) {
    if (row.type != SettingType::Group) return row.default_value;
    json members = json::object();
    for (const SettingRow* member : setting_members(row))
        members[member->key.substr(row.key.size() + 1)] = row_default(*member);
    return members;
}

// The value the run reads at `path` when the user's document does not hold
// it: the defaults' value there, else the row's own.
json default_at(const json& defaults, const std::vector<std::string>& path, const SettingRow* row) {
    const json* node = &defaults;
    for (const std::string& key : path) {
        // A break at any depth ends the walk. row is null when a whole recipe section is being
        // replaced, and an empty object is then the answer.
        if (!node->is_object() || !node->contains(key)) return row ? row_default(*row) : json::object();
        node = &node->at(key);
    }
    return *node;
}

// Walks the user's document, moves into range or takes out each value that start_refusal gives a
// reason against, and records it. It keeps references to defaults and written, so both must
// outlive it. Keys without a row are left in place.
class RefusedValues {
public:
    RefusedValues(const json& defaults, const std::map<double, std::string>& written)
        : defaults_(defaults), written_(written) {}

    // `rows` are the top-level rows or one group's members; `document` holds them at `path`.
    void rows(const std::vector<const SettingRow*>& visited, json& document, size_t prefix,
              const std::vector<std::string>& path) {
        for (const SettingRow* row : visited) {
            const std::string key = row->key.substr(prefix);
            const auto it = document.find(key);
            if (it == document.end()) continue;
            std::vector<std::string> at = path;
            at.push_back(key);
            // replaced() may have erased the member, after which the iterator is dead; the && lets
            // it be used only when nothing was replaced. A group that is not an object is refused
            // by its type, so the recursion gets an object.
            if (!replaced(*row, "", row->key, document, at) && row->type == SettingType::Group)
                rows(setting_members(*row), *it, row->key.size() + 1, at);
        }
    }

    void recipe_sections(json& document) {
        // Names are collected first because replace() can erase a section, which would break an
        // iteration over the document. The keys within a section are copied below for the same
        // reason.
        std::vector<std::string> sections;
        for (const auto& [name, unused] : document.items())
            if (is_recipe_config_key(name)) sections.push_back(name);
        for (const std::string& name : sections) {
            if (!document[name].is_object()) {
                // A section has no row of its own, so null is passed and the whole section gives
                // way to the defaults' one, or to {} when they have none.
                replace(quoted(name) + " must be an object", {name}, document, nullptr, std::nullopt);
                continue;
            }
            json& members = document[name];
            std::vector<std::string> keys;
            for (const auto& [key, unused] : members.items()) keys.push_back(key);
            for (const std::string& key : keys) {
                if (const SettingRow* row = find_recipe_row(name, key)) replaced(*row, name, key, members, {name, key});
            }
        }
    }

    std::vector<SettingReplacement> take() { return std::move(replaced_); }

private:
    // Replaces the member `path.back()` of `parent` when a set request refuses it; true when it did.
    bool replaced(const SettingRow& row, const std::string& section, const std::string& key, json& parent,
                  const std::vector<std::string>& path) {
        const json& value = parent.at(path.back());
        const std::string refusal = start_refusal(row, section, key, value);
        if (refusal.empty()) return false;
        std::optional<json> nearest = nearest_range_end(row, value);
        // A number beyond the range is named by it, whatever its JSON number type.
        const std::string name = section.empty() ? key : section + "." + key;
        // For 70000.5 in an Integer row with a top of 65535 the refusal speaks of the type, but
        // the value used is 65535, so the range rule explains it better.
        replace(nearest ? quoted(name) + " " + row.limits.rule : refusal, path, parent, &row, std::move(nearest));
        return true;
    }

    void replace(const std::string& refusal, const std::vector<std::string>& path, json& parent, const SettingRow* row,
                 std::optional<json> nearest) {
        json& value = parent.at(path.back());
        SettingReplacement replacement{.path = path, .refusal = refusal, .was = shown(value), .now = {}};
        if (nearest) {
            replacement.now = nearest->dump();
            value = std::move(*nearest);
        } else {
            // The default is reported but not written: with the member erased, the defaults show
            // through when the user's document is merged over them.
            replacement.now = default_at(defaults_, path, row).dump();
            parent.erase(path.back());
        }
        replaced_.push_back(std::move(replacement));
    }

    std::string shown(const json& value) const {
        // A parsed float does not keep its spelling: 1e2 would print as 100.0. The map gives the
        // text to show for a double; a float without an entry is dumped like other values.
        if (value.is_number_float()) {
            if (const auto it = written_.find(value.get<double>()); it != written_.end()) return it->second;
        }
        // The replace handler keeps invalid UTF-8 in a text from making dump() throw.
        return log::excerpt(value.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    const json& defaults_;
    const std::map<double, std::string>& written_;
    std::vector<SettingReplacement> replaced_;
};

}  // namespace

std::vector<SettingReplacement> replace_refused_values(json& user, const json& defaults,
                                                       const std::map<double, std::string>& written) {
    if (!user.is_object()) return {};
    RefusedValues refused(defaults, written);
    // The user's document is changed in place, and the records come in walk order: table rows
    // first, then recipe sections.
    refused.rows(top_level_rows(), user, 0, {});
    refused.recipe_sections(user);
    return refused.take();
}

void validate_recipe_section_key(const std::string& section, const std::string& key, const json& value) {
    const SettingRow* row = find_recipe_row(section, key);
    if (row == nullptr) refuse("Unknown key: '" + section + "." + key + "'");
    check_setting(*row, section, key, value);
}

void validate_recipe_backend_choice(const std::string& section, const std::string& backend) {
    if (backend == "auto") return;
    const backends::RecipeDef* recipe = backends::find_recipe_def_by_section(section);
    if (recipe == nullptr || !recipe->selectable_backend)
        refuse("'" + section + "' does not have a selectable backend");
    // A recipe that lists a variant named "system" accepts it without asking for the supported
    // list.
    if (backend == "system") {
        for (const auto& variant : recipe->backends) {
            if (std::string_view(variant.name) == "system") return;
        }
    }
    const std::string recipe_name(recipe->name);
    const RecipeBackendSupport support = recipe_backend_support();
    // The hooks may be unset. With neither set, what passes is "auto" and, for a recipe that lists
    // it, "system".
    const std::vector<std::string> supported =
        support.supported ? support.supported(recipe_name) : std::vector<std::string>{};
    for (const auto& b : supported) {
        if (b == backend) return;
    }
    if (support.variant_for_this_os && support.variant_for_this_os(recipe_name, backend)) return;
    std::string message = "'" + section + ".backend' must be one of: auto";
    for (const auto& b : supported) message += ", " + b;
    refuse(message);
}

void validate_bin_setting(const std::string& section, const std::string& key, const std::string& value) {
    // Other texts go on as a path, and one that is not absolute, such as the version tag "b8664",
    // passes there without a look at the disk.
    if (value.empty() || value == "builtin" || value == "latest") return;
    validate_path_setting(section, key, value, true);
}

void validate_path_setting(const std::string& section, const std::string& key, const std::string& value, bool binary) {
    if (!utils::is_absolute_path(value)) return;
    const fs::path path = utils::utf8_to_path(value);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing file is left to the refusal below. Another failure, such as a denied permission on
    // a parent directory, does not show that the path is missing and is thrown as a
    // filesystem_error, not as a refusal.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw fs::filesystem_error("exists", path, ec);
    if (!fs::exists(status)) {
        std::string message = "'" + section + "." + key + "' path does not exist: " + value;
        if (binary)
            message +=
                ". Use \"builtin\", \"latest\", a version tag (e.g. \"b8664\"), or a path to a pre-downloaded "
                "binary.";
        refuse(message);
    }
}

void validate_extra_models_dir(const std::string& value) {
    if (value.empty()) return;
    const fs::path path = utils::utf8_to_path(value);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        // A directory that does not exist is accepted, while another failure to examine it is
        // refused.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
        refuse("'extra_models_dir' is not accessible by the Nimbari server: " + value + " (" + ec.message() + ")");
    }
    if (!fs::exists(status)) return;
    if (!fs::is_directory(status)) refuse("'extra_models_dir' must reference a directory: " + value);
    // status() works without read permission on the directory itself, so opening it is the test of
    // whether its contents can be listed.
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        // errno is copied at once, because building the message can change it.
        const int err = errno;
        refuse("'extra_models_dir' is not readable by the Nimbari server: " + value + " (" +
               std::generic_category().message(err) + ")");
    }
    ::closedir(dir);
}

}  // namespace nimbo
