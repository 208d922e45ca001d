#pragma once
// The settings table: one row per setting with its key, JSON type, default,
// accepted range or choices, how its getter reads it and the environment
// variable that takes precedence. The shipped defaults file, the validation of
// set requests and the typed getters of RuntimeConfig all read these rows;
// resources/defaults.json is generated from them (target `defaults_json`).
//
// A new setting is one row. Its rules come from the type, the range and the
// choices; only a rule of a new kind needs a SettingRule and its check.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo {

// The JSON type a setting must have. `Group` is an object whose keys are rows
// of their own (dotted keys below it); `Object` is an object of any members;
// `Any` leaves the type to the row's SettingRule.
enum class SettingType { Boolean, Integer, Number, String, Array, Object, Group, Any };

// Where a row's key lives: at the top of the settings document (a dotted key
// walks into groups), or inside every recipe section.
enum class SettingScope { TopLevel, RecipeSection };

// How the getter reads a stored value that is absent or of another type.
// Required: absent or another type throws the JSON library's error (the
// shipped defaults carry the key). Present: absent gives the default, another
// type throws. Lenient: absent or unusable gives the default, never an error
// (integers and numbers are also read from the beginning of a string).
enum class SettingRead { Required, Present, Lenient };

// Checks that type, range and choices cannot say; each names its own messages.
enum class SettingRule {
    None,
    LogFile,              // a file path that is not an existing directory, or a mode word
    WebsocketPort,        // "auto" or an integer 0-65535
    ByteRate,             // a byte rate text such as "10M"
    ModelCatalogs,        // null or an array of catalog objects
    ExtraModelsDir,       // a readable directory, or one that does not exist yet
    UnlimitedOrPositive,  // -1 or an integer above 0
    Semantics,            // an array of the known attribute conventions
    HeaderNames,          // an array of header names
    HeaderMap,            // an object of header names to values without CR, LF or NUL
    HostAddress,          // an IP address or a host name
    HttpEndpoint,         // "" or an http:// or https:// URL with a host
    HttpBase,             // an http:// or https:// URL with a host, no user information
    BackendChoice,        // a backend the recipe offers on this host
    BinSetting,           // "builtin", "latest", a version tag or an existing binary
    PathSetting,          // a relative path, or an absolute one that exists
    BackendArgs,          // backend arguments without a forbidden flag
    HttpsOrigin,          // "https://" and a host (with an optional port), nothing after it
};

// The accepted range of an Integer or Number row, both ends included unless
// `low_open`. Values are compared as doubles, whatever their JSON number type:
// every bound here lies below 2^53, so a value is never wrapped or truncated
// into the range before it is compared.
struct SettingLimits {
    double low = 0;
    double high = 0;
    bool low_open = false;  // the value must be above `low`, not equal to it
    std::string rule;       // the refusal after the key, e.g. "must be between 1 and 65535"; empty: no range
};

// The accepted strings of a String row and the refusal naming them.
struct SettingChoices {
    std::vector<std::string> values;
    std::string rule;  // e.g. "must be either 'stable', or 'nightly'"; empty: any string
};

struct SettingRow {
    std::string key;  // "port"; "telemetry.otlp.endpoint"; "*_bin" for a backend name + "_bin"
    SettingType type = SettingType::Any;
    nlohmann::json default_value = nullptr;  // the getter's default; for a shipped row also the file's value
    SettingRead read = SettingRead::Lenient;
    SettingLimits limits = {};
    SettingChoices choices = {};
    SettingRule rule = SettingRule::None;
    std::string env = {};  // variable that, when set (even empty), takes the place of the setting
    SettingScope scope = SettingScope::TopLevel;
    bool shipped = false;  // a group member written to resources/defaults.json (top-level rows always are)
    bool settable = true;  // accepted by a set request; otherwise an unknown key there
    // Fully validated when the settings are loaded, not only its type; a group
    // member so marked is validated when its group is an object.
    bool check_at_start = false;
    // The range's top is newer than files an earlier build accepted: at start a
    // value above it is replaced by the top, with a warning, instead of stopping
    // the server. A set request is refused all the same.
    bool clamp_at_start = false;
};

// The version of the settings document's layout the migrations bring a file to.
inline constexpr int kLatestConfigVersion = 2;

// Range builders; each writes the refusal text the messages use.
SettingLimits between(int64_t low, int64_t high);  // both included
SettingLimits fraction();                          // above 0.0 and at most 1.0
SettingLimits positive_up_to(int64_t high);        // above 0 and at most high

// Choice builders: two values read "either 'a', or 'b'", more "'a', 'b', or 'c'";
// `listed` reads "one of: a, b, c".
SettingChoices one_of(std::vector<std::string> values);
SettingChoices listed(std::vector<std::string> values);

// Every row, top-level rows (with their groups' members after them) first,
// then the rows of recipe sections, in the order validation visits them.
const std::vector<SettingRow>& settings_table();

// True for a row whose key is a top-level key of the settings document.
bool is_top_level_row(const SettingRow& row);

// The top-level row (or dotted group member) of `key`; null when there is none.
const SettingRow* find_setting(std::string_view key);

// As find_setting, but a missing row is a programming error (std::logic_error).
const SettingRow& setting_row(std::string_view key);

// The direct members of a Group row, in table order.
const std::vector<const SettingRow*>& setting_members(const SettingRow& group);

// The rows of recipe sections, in table order.
const std::vector<const SettingRow*>& recipe_setting_rows();

// "trace", "debug", "info", "warning", "error", "fatal", "none".
const std::vector<std::string>& log_level_names();

// The document resources/defaults.json holds, and its text as written.
nlohmann::json shipped_defaults();
std::string shipped_defaults_text();

}  // namespace nimbo
