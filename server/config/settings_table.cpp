/*
 * Describes the server's settings as rows and answers lookups over them. Three builders make the
 * rows, and on first use one static index joins them and records the key lookup, the members of
 * each group and the recipe rows. The lookups hand out pointers and references into that index, so
 * its rows must stay in place and unchanged once built. Group rows stand before their members,
 * since the index finds a parent by its key while it walks the rows. The shipped defaults come
 * from the same rows, with groups filled in by recursion.
 */
#include "server/config/settings_table.h"

#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "server/utils/images/image_limits.h"

namespace nimbo {

using nlohmann::json;

namespace {

using enum SettingType;
using enum SettingRead;
using enum SettingRule;
using enum SettingScope;

// The ranges of the duration settings: every wait they set converts to
// nanoseconds without overflow, and a mistyped value is refused, not waited on.
constexpr int64_t kLongestTimeoutSeconds = 86400;
// Bounds both the batch timeout and the base of the retry backoff; the first must be above 0,
// while the backoff may be 0.
constexpr int64_t kLongestTelemetryWaitSeconds = 3600;
// Counts are read as 32-bit ints: no count's range passes what one holds.
constexpr int64_t kLargestCount = std::numeric_limits<int32_t>::max();
// The image settings of recipe sections: the sizes the image requests take,
// and as many steps or as much guidance as any sampler is run with.
constexpr int64_t kMostSteps = 1000;
// Used with an open lower end: 0 is refused, 0.5 and 100 are accepted.
constexpr int64_t kLargestCfgScale = 100;

// Top-level keys, in the order the loaded document is checked at start-up.
// GCC 12 at -O3 warns that the clean-up of a row's strings, on the path where
// a later row's call throws, may read them unset (-Wmaybe-uninitialized inside
// basic_string.h): a false alarm, for each row is whole before the next begins.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// clang-format off
std::vector<SettingRow> top_level_rows() {
    // A row without `.type` is Any, so its rule judges the JSON type too, as for websocket_port,
    // which takes a word or a number. A row without `.read` is Lenient. Range and rule work
    // together: max_loaded_models has the range -1 upwards, which would let 0 through, and
    // UnlimitedOrPositive is what excludes it.
    return {
        {.key = "config_version", .type = Integer, .default_value = kLatestConfigVersion,
         .limits = between(1, kLatestConfigVersion), .clamp_at_start = true},
        {.key = "port", .type = Integer, .default_value = 13305, .read = Required, .limits = between(1, 65535),
         .check_at_start = true},
        {.key = "host", .type = String, .default_value = "localhost", .read = Required, .rule = HostAddress},
        {.key = "websocket_port", .default_value = "auto", .read = Required, .rule = WebsocketPort,
         .check_at_start = true},
        {.key = "broadcast", .type = Boolean, .default_value = true},
        {.key = "allowed_origins", .type = String, .default_value = "", .env = "NIMBARI_ALLOWED_ORIGINS"},
        {.key = "log_max_file_size_mb", .type = Integer, .default_value = 10, .limits = between(1, 2048),
         .check_at_start = true},
        {.key = "log_max_files", .type = Integer, .default_value = 5, .limits = between(0, 100),
         .check_at_start = true},
        {.key = "log_file", .type = String, .default_value = "auto", .rule = LogFile, .check_at_start = true},
        {.key = "log_level", .type = String, .default_value = "info", .read = Required,
         .choices = listed(log_level_names()), .check_at_start = true},
        {.key = "models_dir", .type = String, .default_value = "", .read = Required},
        {.key = "extra_models_dir", .type = String, .default_value = "", .read = Required, .rule = ExtraModelsDir},
        {.key = "model_catalogs", .default_value = json::array(), .rule = ModelCatalogs},
        {.key = "default_model_source", .type = String, .default_value = "huggingface", .read = Present,
         .choices = one_of({"huggingface", "modelscope", "auto"})},
        {.key = "backend_source", .type = String, .default_value = "github",
         .choices = one_of({"github", "modelscope"}), .env = "NIMBARI_BACKEND_SOURCE"},
        {.key = "release_api_base", .type = String, .default_value = "https://api.github.com", .rule = HttpBase,
         .env = "NIMBARI_RELEASE_API_BASE"},
        {.key = "release_web_base", .type = String, .default_value = "https://github.com", .rule = HttpBase,
         .env = "NIMBARI_RELEASE_WEB_BASE"},
        {.key = "backend_mirror_endpoint", .type = String, .default_value = "https://www.modelscope.cn", .rule = HttpBase},
        {.key = "tessar_package_host", .type = String, .default_value = "https://repo.corvane.com", .rule = HttpBase,
         .env = "NIMBARI_TESSAR_PACKAGE_HOST"},
        {.key = "web_search_provider", .type = String, .default_value = "https://www.bing.com", .rule = HttpsOrigin,
         .env = "NIMBARI_WEB_SEARCH_PROVIDER"},
        {.key = "allow_unverified_backend_downloads", .type = Boolean, .default_value = false,
         .env = "NIMBARI_ALLOW_UNVERIFIED_BACKEND_DOWNLOADS"},
        {.key = "allow_backend_remote_code", .type = Boolean, .default_value = false,
         .env = "NIMBARI_ALLOW_BACKEND_REMOTE_CODE"},
        {.key = "download_rate_limit", .default_value = "", .rule = ByteRate},
        {.key = "global_timeout", .type = Integer, .default_value = 300, .read = Required,
         .limits = between(1, kLongestTimeoutSeconds), .check_at_start = true, .clamp_at_start = true},
        {.key = "max_request_body_mb", .type = Integer, .default_value = 64, .limits = between(1, 16384),
         .check_at_start = true},
        {.key = "max_realtime_audio_mb", .type = Integer, .default_value = 256, .limits = between(1, 16384),
         .check_at_start = true},
        {.key = "offline", .type = Boolean, .default_value = false, .read = Required},
        {.key = "no_fetch_executables", .type = Boolean, .default_value = false, .read = Required},
        {.key = "disable_model_filtering", .type = Boolean, .default_value = false, .read = Present},
        {.key = "enable_dgpu_gtt", .type = Boolean, .default_value = false, .read = Present},
        {.key = "auto_check_model_updates", .type = Boolean, .default_value = true, .read = Present},
        {.key = "auto_update_models", .type = Boolean, .default_value = false, .read = Present},
        {.key = "max_loaded_models", .type = Integer, .default_value = 1, .read = Required,
         .limits = between(-1, kLargestCount), .rule = UnlimitedOrPositive, .clamp_at_start = true},
        {.key = "ctx_size", .type = Integer, .default_value = -1, .limits = between(-1, kLargestCount),
         .clamp_at_start = true},
        {.key = "auto_evict", .type = Boolean, .default_value = false, .read = Present},
        {.key = "auto_evict_threshold_pct", .type = Number, .default_value = 0.9, .read = Present,
         .limits = fraction()},
        {.key = "inhibit_suspend", .type = Boolean, .default_value = true, .read = Present},
        {.key = "tessar_channel", .type = String, .default_value = "stable", .read = Required,
         .choices = one_of({"stable", "nightly"})},
        {.key = "tessar_install_method", .type = String, .default_value = "auto",
         .choices = one_of({"auto", "wheel", "tarball"}), .env = "NIMBARI_TESSAR_INSTALL_METHOD"},
        {.key = "cloud_providers", .type = Array, .default_value = json::array(), .settable = false},
    };
}
// clang-format on
#pragma GCC diagnostic pop

// The telemetry group; validation visits each group's members in this order.
// clang-format off
std::vector<SettingRow> telemetry_rows() {
    const char* const otlp_endpoint = "http://localhost:4318/v1/traces";
    // Of these rows, telemetry.enabled alone is marked shipped, so the defaults document holds
    // {"enabled": false} under "telemetry". The other members get their values from
    // `default_value` when a getter finds them absent. A new member must come after the row of its
    // group, or building the index throws.
    return {
        {.key = "telemetry", .type = Group},
        {.key = "telemetry.enabled", .type = Boolean, .default_value = false, .shipped = true},
        {.key = "telemetry.hide_inputs", .type = Boolean, .default_value = false},
        {.key = "telemetry.hide_outputs", .type = Boolean, .default_value = false},
        {.key = "telemetry.hide_thinking", .type = Boolean, .default_value = false},
        {.key = "telemetry.trust_incoming_trace_context", .type = Boolean, .default_value = false},
        {.key = "telemetry.max_queue_capacity", .type = Integer, .default_value = 1000,
         .limits = between(1, kLargestCount), .clamp_at_start = true},
        {.key = "telemetry.max_attribute_length", .type = Integer, .default_value = 4096,
         .limits = between(1, kLargestCount), .clamp_at_start = true},
        {.key = "telemetry.otlp", .type = Group},
        {.key = "telemetry.otlp.batch_timeout_s", .type = Number, .default_value = 1.0,
         .limits = positive_up_to(kLongestTelemetryWaitSeconds), .check_at_start = true, .clamp_at_start = true},
        {.key = "telemetry.otlp.endpoint", .type = String, .default_value = otlp_endpoint, .rule = HttpEndpoint},
        {.key = "telemetry.otlp.headers", .type = Object, .default_value = json::object(), .rule = HeaderMap},
        {.key = "telemetry.otlp.max_retries", .type = Integer, .default_value = 0,
         .limits = between(0, kLargestCount), .clamp_at_start = true},
        {.key = "telemetry.otlp.protocol", .type = String, .default_value = "http/protobuf",
         .choices = one_of({"http/protobuf", "http/json"})},
        {.key = "telemetry.otlp.retry_backoff_base_s", .type = Number, .default_value = 5.0,
         .limits = between(0, kLongestTelemetryWaitSeconds), .check_at_start = true, .clamp_at_start = true},
        {.key = "telemetry.otlp.semantics", .type = Array, .default_value = json::array(), .rule = Semantics},
        {.key = "telemetry.otlp.send_batch_size", .type = Integer, .default_value = 100,
         .limits = between(1, kLargestCount), .clamp_at_start = true},
        {.key = "telemetry.session", .type = Group},
        {.key = "telemetry.session.headers", .type = Group},
        {.key = "telemetry.session.headers.client", .default_value = json::array(), .rule = HeaderNames},
        {.key = "telemetry.session.headers.id", .default_value = json::array(), .rule = HeaderNames},
    };
}
// clang-format on

// The keys of every recipe section; their defaults come from the recipe table.
// clang-format off
std::vector<SettingRow> recipe_section_rows() {
    // Each row needs its `.scope`: without it the row would count as a top-level key and appear in
    // the shipped defaults. Rows with no default here keep a null `default_value`.
    return {
        {.key = "backend", .type = String, .rule = BackendChoice, .scope = RecipeSection},
        {.key = "args", .type = String, .rule = BackendArgs, .scope = RecipeSection},
        {.key = "*_args", .type = String, .rule = BackendArgs, .scope = RecipeSection},
        {.key = "device", .type = String, .scope = RecipeSection},
        {.key = "*_bin", .type = String, .rule = BinSetting, .scope = RecipeSection},
        {.key = "prefer_system", .type = Boolean, .default_value = false, .scope = RecipeSection},
        {.key = "steps", .type = Integer, .limits = between(1, kMostSteps), .scope = RecipeSection,
         .clamp_at_start = true},
        {.key = "width", .type = Integer, .limits = between(1, utils::kLongestImageSide), .scope = RecipeSection,
         .clamp_at_start = true},
        {.key = "height", .type = Integer, .limits = between(1, utils::kLongestImageSide), .scope = RecipeSection,
         .clamp_at_start = true},
        {.key = "cfg_scale", .type = Number, .limits = positive_up_to(kLargestCfgScale), .scope = RecipeSection,
         .clamp_at_start = true},
        {.key = "lora_dir", .type = String, .rule = PathSetting, .scope = RecipeSection},
        {.key = "upscaler_dir", .type = String, .rule = PathSetting, .scope = RecipeSection},
    };
}
// clang-format on

std::vector<SettingRow> build_rows() {
    std::vector<SettingRow> rows = top_level_rows();
    // Top-level rows come first, then telemetry, then recipe sections; this is the order
    // settings_table() promises. The vector that part() returns lives until the inner loop ends,
    // so its rows can be moved out one by one.
    for (auto* part : {telemetry_rows, recipe_section_rows}) {
        for (SettingRow& row : part()) rows.push_back(std::move(row));
    }
    return rows;
}

// Cuts at the last dot, so the result is the direct group: "telemetry.otlp.endpoint" gives
// "telemetry.otlp", and "port" gives an empty string, which means no parent.
std::string parent_of(const std::string& key) {
    const auto dot = key.rfind('.');
    return dot == std::string::npos ? std::string() : key.substr(0, dot);
}

// Lookups over the rows, built once.
struct SettingsIndex {
    // Must be complete before the constructor's body runs, because the other members store
    // addresses of these rows. Adding a row later could reallocate the vector, and a copied index
    // would still point into the rows of the first one.
    std::vector<SettingRow> rows = build_rows();
    // The views look into the `key` strings of the rows and own no text themselves.
    std::unordered_map<std::string_view, const SettingRow*> by_key;
    // Keyed by the address of the group's row, not by its key: a copy of a Group row finds no
    // members.
    std::map<const SettingRow*, std::vector<const SettingRow*>> members;
    std::vector<const SettingRow*> recipe_rows;

    SettingsIndex() {
        for (const SettingRow& row : rows) {
            // Recipe rows stay out of `by_key`, so a recipe key such as "steps" is not taken for a
            // top-level setting.
            if (row.scope == SettingScope::RecipeSection) {
                recipe_rows.push_back(&row);
                continue;
            }
            // emplace keeps the first entry, so a second row with the same key would remain in
            // `rows` but not be found by key.
            by_key.emplace(row.key, &row);
            // "telemetry.enabled" is filed under the row "telemetry", and
            // "telemetry.otlp.endpoint" under "telemetry.otlp", not under both groups. `at` throws
            // std::out_of_range when the group has no row yet, which stops a misplaced member at
            // the first use of the table.
            if (const std::string parent = parent_of(row.key); !parent.empty())
                members[by_key.at(parent)].push_back(&row);
        }
    }
};

// A local static is built on the first call, once even when threads race, and does not depend on
// the order in which other files' globals start. The row builders must not call the lookups of
// this table: entering the initialization again while it runs is undefined behaviour.
const SettingsIndex& table_index() {
    static const SettingsIndex instance;
    return instance;
}

std::string number_text(int64_t value) { return std::to_string(value); }

// The shipped members of a group, or the row's own default.
json shipped_value(const SettingRow& row) {
    if (row.type != SettingType::Group) return row.default_value;
    json object = json::object();
    for (const SettingRow* member : setting_members(row)) {
        // Applies to nested groups as well: an unmarked group is left out together with its
        // members, whatever their own marks say.
        if (!member->shipped) continue;
        json value = shipped_value(*member);
        // A shipped group in which no member is shipped would add an empty object; it is left out
        // instead.
        if (member->type == SettingType::Group && value.empty()) continue;
        // Drops the group's key and the dot after it: for "telemetry" that is 9 + 1 characters, so
        // "telemetry.enabled" is stored as "enabled".
        object[member->key.substr(row.key.size() + 1)] = std::move(value);
    }
    return object;
}

}  // namespace

// The text is made from the integers, before they become doubles, so the message says "between 1
// and 65535" without decimals. The casts are exact as long as the bounds stay below 2^53.
SettingLimits between(int64_t low, int64_t high) {
    return {.low = static_cast<double>(low),
            .high = static_cast<double>(high),
            .rule = "must be between " + number_text(low) + " and " + number_text(high)};
}

SettingLimits fraction() { return {.low = 0, .high = 1, .low_open = true, .rule = "must be between 0.0 and 1.0"}; }

// The open lower end suits Number rows: a wait of 0.5 seconds is accepted, which a lowest value of
// 1 would refuse.
SettingLimits positive_up_to(int64_t high) {
    return {.low = 0,
            .high = static_cast<double>(high),
            .low_open = true,
            .rule = "must be positive and at most " + number_text(high)};
}

// The wording depends on the count: {"stable", "nightly"} gives "must be either 'stable', or
// 'nightly'", and {"auto", "wheel", "tarball"} gives "must be 'auto', 'wheel', or 'tarball'".
SettingChoices one_of(std::vector<std::string> values) {
    std::string rule = values.size() == 2 ? "must be either " : "must be ";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) rule += i + 1 == values.size() ? ", or " : ", ";
        rule += "'" + values[i] + "'";
    }
    // The values are moved out here, so the text has to be finished first; it was read from the
    // same strings.
    return {.values = std::move(values), .rule = std::move(rule)};
}

// Writes the values without quotes, which suits longer lists such as the log levels.
SettingChoices listed(std::vector<std::string> values) {
    std::string rule = "must be one of: ";
    for (size_t i = 0; i < values.size(); ++i) rule += (i > 0 ? ", " : "") + values[i];
    return {.values = std::move(values), .rule = std::move(rule)};
}

const std::vector<SettingRow>& settings_table() { return table_index().rows; }

// Both tests are needed: recipe keys such as "steps" have no dot either, and group members share
// the TopLevel scope.
bool is_top_level_row(const SettingRow& row) {
    return row.scope == SettingScope::TopLevel && row.key.find('.') == std::string::npos;
}

// Matches the whole key exactly and also finds Group rows. The pointer stays valid for the rest of
// the program, as it leads into the static index.
const SettingRow* find_setting(std::string_view key) {
    const auto& by_key = table_index().by_key;
    const auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
}

// For keys fixed in the code, where a missing row means that the table and its caller disagree. A
// key that comes from outside and may be unknown belongs in find_setting, which reports it with
// null.
const SettingRow& setting_row(std::string_view key) {
    const SettingRow* row = find_setting(key);
    if (row == nullptr) throw std::logic_error("No settings table row for '" + std::string(key) + "'");
    return *row;
}

// `group` must be a reference into the table itself, since the search goes by address. A row
// without members, whether a group or not, gives the shared empty list, so callers can loop
// without a check.
const std::vector<const SettingRow*>& setting_members(const SettingRow& group) {
    static const std::vector<const SettingRow*> none;
    const auto& members = table_index().members;
    const auto it = members.find(&group);
    return it == members.end() ? none : it->second;
}

const std::vector<const SettingRow*>& recipe_setting_rows() { return table_index().recipe_rows; }

// The table reads this list while it is being built, for the choices of log_level, so it must not
// depend on the table. The order here is also the order in the refusal text.
const std::vector<std::string>& log_level_names() {
    static const std::vector<std::string> names = {"trace", "debug", "info", "warning", "error", "fatal", "none"};
    return names;
}

json shipped_defaults() {
    json document = json::object();
    for (const SettingRow& row : settings_table()) {
        // Dotted members are passed over here because shipped_value reaches them through their
        // group; taking them too would add keys with dots to the top of the document.
        if (is_top_level_row(row)) document[row.key] = shipped_value(row);
    }
    return document;
}

// Indents by two spaces and leaves non-ASCII characters unescaped. nlohmann::json keeps object
// keys sorted, so the text is in alphabetical order and moving a row in the table does not change
// it.
std::string shipped_defaults_text() { return shipped_defaults().dump(2, ' ', false) + "\n"; }

}  // namespace nimbo
