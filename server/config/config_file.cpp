#include "server/config/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "server/config/config_validation.h"
#include "server/config/settings_catalog.h"
#include "server/config/settings_table.h"
#include "server/recipes/recipe_catalog.h"
#include "server/utils/json/json_count.h"
#include "server/utils/json/json_file.h"
#include "server/utils/json/json_nesting.h"
#include "server/utils/log/log.h"
#include "server/utils/paths/path_utils.h"

namespace nimbo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::shared_mutex& config_file_lock() {
    static std::shared_mutex lock;
    return lock;
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

fs::path config_path(const std::string& config_dir) {
    const std::string dir = config_dir.empty() ? utils::get_config_dir() : config_dir;
    return utils::utf8_to_path(dir) / "config.json";
}

fs::path with_suffix(const fs::path& path, const std::string& suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

json read_defaults_file(const std::string& path) {
    std::ifstream in(utils::utf8_to_path(path), std::ios::binary);
    if (!in) throw std::runtime_error("Failed to open " + path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        utils::check_json_nesting(text);
        return json::parse(text, nullptr, true, false);
    } catch (const std::exception& e) {
        throw std::runtime_error("Failed to parse " + path + ": " + e.what());
    }
}

enum class RawStatus { Missing, Ok, Unreadable, Unparsable, NotObject };

struct RawRead {
    RawStatus status = RawStatus::Missing;
    json document = json::object();
    std::string error;  // for Unparsable: "line L, column C: " and the parser's reason
};

// The text with each number too large for a double (such as 1e400, for which
// the JSON library refuses the whole text) replaced by a stand-in that the
// settings' ranges refuse as they would the number: a distinct finite double of
// its sign beyond every range. `written` maps each stand-in to the number's text.
std::string with_overflow_stand_ins(const std::string& text, std::map<double, std::string>& written) {
    std::string out;
    size_t copied = 0;
    double next = std::numeric_limits<double>::max();
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) at += text[at] == '\\' ? 1 : 0;
            continue;
        }
        if (text[at] != '-' && (text[at] < '0' || text[at] > '9')) continue;
        size_t end = at;
        while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
            ++end;
        const std::string token = text.substr(at, end - at);
        const double value = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(value)) {
            const double stand_in = std::signbit(value) ? -next : next;
            next = std::nextafter(next, 0.0);
            char shown[32];
            std::snprintf(shown, sizeof shown, "%.17g", stand_in);
            out.append(text, copied, at - copied).append(shown);
            copied = end;
            written[stand_in] = token;
        }
        at = end - 1;
    }
    if (copied == 0) return text;
    return out.append(text, copied, std::string::npos);
}

// "line L, column C: reason" of the byte `byte` of `text` (counted from 1), both counted from 1.
std::string error_place(const std::string& text, size_t byte, const std::string& reason) {
    const size_t at = std::clamp<size_t>(byte, 1, text.size() + 1);
    const std::string_view before = std::string_view(text).substr(0, at - 1);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(before.size() - line_start + 1) + ": " +
           reason;
}

// error_place of a parse error, with the parser's reason.
std::string parse_error_place(const std::string& text, const json::parse_error& error) {
    std::string reason = error.what();
    if (const size_t colon = reason.find(": ", reason.find("parse error")); colon != std::string::npos)
        reason.erase(0, colon + 2);
    return error_place(text, error.byte, reason);
}

bool path_exists_checked(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
        throw fs::filesystem_error("exists", path, ec);
    }
    return fs::exists(status);
}

// With `stand_ins`, numbers too large for a double are read as their stand-ins (with_overflow_stand_ins).
RawRead read_raw_unlocked(const fs::path& path, std::map<double, std::string>* stand_ins = nullptr) {
    RawRead result;
    if (!path_exists_checked(path)) return result;
    // A directory opens as a stream on Linux, and its first read throws.
    std::ifstream in;
    const bool directory = utils::is_directory(path);
    if (!directory) in.open(path, std::ios::binary);
    if (!in.is_open()) {
        result.status = RawStatus::Unreadable;
        result.error = std::strerror(directory ? EISDIR : errno);
        return result;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (stand_ins) text = with_overflow_stand_ins(text, *stand_ins);
    // Too deep to be read safely is damage like a syntax error, and named where it starts.
    if (const size_t deep = utils::json_nesting_beyond(text, utils::kMaxJsonNesting); deep != std::string::npos) {
        result.status = RawStatus::Unparsable;
        result.error = error_place(text, deep + 1, utils::kJsonNestingRefusal);
        return result;
    }
    try {
        result.document = json::parse(text, nullptr, true, false);
    } catch (const json::parse_error& e) {
        result.status = RawStatus::Unparsable;
        result.error = parse_error_place(text, e);
        result.document = json::object();
        return result;
    }
    if (!result.document.is_object()) {
        result.status = RawStatus::NotObject;
        result.document = json::object();
        return result;
    }
    result.status = RawStatus::Ok;
    return result;
}

// True when config.json is there but could not be used (unreadable, not JSON,
// not an object): such a file is the user's and must not be replaced.
bool stored_file_unusable(const fs::path& path) {
    std::shared_lock lock(config_file_lock());
    const RawStatus status = read_raw_unlocked(path).status;
    return status != RawStatus::Missing && status != RawStatus::Ok;
}

void write_all(int fd, const std::string& text, const fs::path& tmp) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Failed to write " + utils::path_to_utf8(tmp) + ": " + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

// Caller holds the config-file lock exclusively.
void save_unlocked(const fs::path& path, const json& document) {
    const fs::path target = utils::replace_target(path);
    const fs::path dir = target.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        if (!fs::exists(dir, ec)) {
            fs::create_directories(dir, ec);
            if (ec) throw fs::filesystem_error("create_directories", dir, ec);
        }
    }
    const fs::path tmp = with_suffix(target, ".tmp");
    const std::string text = document.dump(2, ' ', false) + "\n";
    if (!utils::json_nesting_within(text, utils::kMaxJsonNesting))
        throw std::runtime_error("Failed to write " + utils::path_to_utf8(target) + ": " + utils::kJsonNestingRefusal);

    // The settings hold secrets (exporter headers, backend arguments): owner only, whatever a
    // temporary file left behind by an earlier run allowed.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Failed to write " + utils::path_to_utf8(tmp) + ": " + std::strerror(errno));
    try {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            throw std::runtime_error("Failed to write " + utils::path_to_utf8(tmp) + ": " + std::strerror(errno));
        utils::keep_owner_at(fd, target);
        write_all(fd, text, tmp);
        if (::fsync(fd) != 0)
            throw std::runtime_error("Failed to write " + utils::path_to_utf8(tmp) + ": " + std::strerror(errno));
    } catch (...) {
        ::close(fd);
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::runtime_error("Failed to write " + utils::path_to_utf8(tmp) + ": " + std::strerror(err));
    }

    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (!ec) return;
    // Written over in place, as a config.json mounted over by a file of its own cannot be renamed over.
    const std::error_code copy_ec = utils::overwrite_in_place(target, text);
    std::error_code remove_ec;
    fs::remove(tmp, remove_ec);
    if (remove_ec) throw fs::filesystem_error("remove", tmp, remove_ec);
    if (copy_ec) throw std::runtime_error("Failed to save " + utils::path_to_utf8(target) + ": " + copy_ec.message());
}

}  // namespace

int config_version_of(const json& document) {
    if (!document.is_object()) return 0;
    const auto it = document.find("config_version");
    if (it == document.end() || !it->is_number_integer()) return 0;
    // Held within 32 bits, so a version beyond them is not read by its low bits.
    return utils::json_count(*it).value_or(0);
}

json migrate_no_broadcast(json document) {
    if (!document.is_object()) return document;
    if (const auto it = document.find("no_broadcast"); it != document.end()) {
        if (!it->is_boolean()) throw std::invalid_argument("'no_broadcast' must be a boolean");
        const bool no_broadcast = it->get<bool>();
        document.erase(it);
        if (!document.contains("broadcast")) document["broadcast"] = !no_broadcast;
    }
    if (const auto it = document.find("broadcast"); it != document.end() && !it->is_boolean())
        throw std::invalid_argument("'broadcast' must be a boolean");
    return document;
}

void migrate_ctx_size_default(json& document) {
    if (const auto it = document.find("ctx_size");
        it != document.end() && it->is_number_integer() && it->get<long long>() == 4096) {
        *it = -1;
    }
    document["config_version"] = kLatestConfigVersion;
}

json ConfigFile::load_builtin_defaults() {
    json defaults = read_defaults_file(utils::get_resource_path("resources/defaults.json"));
    for (const backends::RecipeDef* recipe : backends::recipe_defs()) {
        json section = expand_recipe_defaults(*recipe);
        if (section.is_null() || section.empty()) continue;
        defaults[backends::recipe_section_key(*recipe)] = std::move(section);
    }
    return defaults;
}

json ConfigFile::load_defaults() {
    json defaults = load_builtin_defaults();
    const auto override_path = env_value("NIMBARI_DEFAULTS_PATH");
    if (override_path && !override_path->empty()) {
        std::error_code ec;
        if (fs::exists(utils::utf8_to_path(*override_path), ec)) {
            json overlay = migrate_no_broadcast(read_defaults_file(*override_path));
            defaults = utils::deep_merge_json(defaults, overlay);
        }
    }
    return defaults;
}

namespace {

// load_raw, with stand-ins for the numbers too large for a double when `stand_ins` is given.
json load_user_file(const std::string& config_dir, std::map<double, std::string>* stand_ins) {
    const fs::path path = config_path(config_dir);
    if (!path_exists_checked(path)) return json::object();

    std::unique_lock lock(config_file_lock());
    std::error_code ignored;
    fs::remove(with_suffix(utils::replace_target(path), ".tmp"), ignored);

    RawRead raw = read_raw_unlocked(path, stand_ins);
    switch (raw.status) {
    case RawStatus::Ok:
        return std::move(raw.document);
    case RawStatus::Missing:
        return json::object();
    case RawStatus::Unreadable:
        LOG_WARNING("") << "Could not open " << utils::path_to_utf8(path);
        return json::object();
    case RawStatus::Unparsable: {
        // The server starts without the user's settings: an error, with where to find the file and the mistake.
        std::string error;
        const std::string moved = utils::move_aside_damaged(utils::path_to_utf8(path), error);
        const std::string where =
            moved.empty() ? "it could not be moved aside (" + error + ")" : "it was moved to " + moved;
        LOG_ERROR("") << "Failed to parse " << utils::path_to_utf8(path) << " at " << raw.error << "; " << where
                      << " and the server starts with the default settings";
        return json::object();
    }
    case RawStatus::NotObject:
        LOG_WARNING("") << "Config in " << utils::path_to_utf8(path) << " is not a JSON object, treating as empty";
        return json::object();
    }
    return json::object();
}

}  // namespace

json ConfigFile::load_raw(const std::string& config_dir) { return load_user_file(config_dir, nullptr); }

void ConfigFile::save(const std::string& config_dir, const json& document) {
    const fs::path path = config_path(config_dir);
    std::unique_lock lock(config_file_lock());
    save_unlocked(path, document);
}

void ConfigFile::update(const std::string& config_dir, const std::function<void(json&)>& edit) {
    const fs::path path = config_path(config_dir);
    std::unique_lock lock(config_file_lock());
    RawRead raw = read_raw_unlocked(path);
    const std::string shown = utils::path_to_utf8(path);
    switch (raw.status) {
    case RawStatus::Missing:
    case RawStatus::Ok:
        break;
    case RawStatus::Unreadable:
        throw std::runtime_error("Cannot update " + shown + ": the file could not be read (" + raw.error +
                                 "); it was left unchanged");
    case RawStatus::Unparsable:
        throw std::runtime_error("Cannot update " + shown + ": the file is not valid JSON (" + raw.error +
                                 "); it was left unchanged");
    case RawStatus::NotObject:
        throw std::runtime_error("Cannot update " + shown +
                                 ": the file does not hold a JSON object; it was left unchanged");
    }
    edit(raw.document);
    save_unlocked(path, raw.document);
}

void ConfigFile::merge_user_settings(const std::string& config_dir, const json& updated) {
    const json defaults = load_defaults();
    update(config_dir, [&](json& document) {
        if (updated.is_object()) document = utils::deep_merge_json(document, updated);
        utils::strip_default_values(document, defaults);
        // A file without a version would be migrated again at the next start,
        // turning a deliberately chosen value back into its old default.
        const int version = config_version_of(defaults);
        if (!document.empty() && !document.contains("config_version") && version >= 1)
            document["config_version"] = version;
    });
}

namespace {

std::string origins_migration_warning(const std::string& origins) {
    return "Migrating deprecated NIMBARI_ALLOWED_ORIGINS environment variable to config.json (allowed_origins=" +
           origins +
           "). The NIMBARI_ALLOWED_ORIGINS environment variable is deprecated and will be removed in a future "
           "release.";
}

// Unknown keys are kept, as the file is the user's, but they change nothing:
// one warning names them all, so a misspelt setting does not go unnoticed.
void warn_unknown_keys(const json& user, const fs::path& path) {
    const std::vector<std::string> unknown = unknown_config_keys(user);
    if (unknown.empty()) return;
    std::string names;
    for (const std::string& key : unknown) {
        names += (names.empty() ? "'" : ", '") + key + "'";
        if (const std::string near = nearest_config_key(key); !near.empty()) names += " (did you mean '" + near + "'?)";
    }
    LOG_WARNING("") << "Ignoring keys of " << utils::path_to_utf8(path) << " that name no setting: " << names;
}

// The file's values that a set request would refuse, current and earlier
// builds' files alike: each is named once with what the run uses instead, and
// the file stays as it is. True when any was replaced.
bool replace_refused_values_of(json& user, const json& defaults, const std::map<double, std::string>& written,
                               const fs::path& path) {
    std::vector<SettingReplacement> replaced;
    // The legacy spelling, which a set request takes too, stands for the broadcast setting.
    if (const auto it = user.find("no_broadcast"); it != user.end() && !it->is_boolean()) {
        replaced.push_back({.path = {"no_broadcast"},
                            .refusal = "'no_broadcast' must be a boolean",
                            .was = log::excerpt(it->dump()),
                            .now = "false"});
        user.erase(it);
    }
    for (SettingReplacement& replacement : replace_refused_values(user, defaults, written))
        replaced.push_back(std::move(replacement));
    for (const SettingReplacement& replacement : replaced)
        LOG_WARNING("") << replacement.refusal << ": the value " << replacement.was << " of "
                        << utils::path_to_utf8(path) << " is replaced by " << replacement.now;
    return !replaced.empty();
}

// A directory that may be created later is no mistake, but most often it is a typo.
void warn_missing_extra_models_dir(const json& user, const fs::path& path) {
    const auto it = user.find("extra_models_dir");
    if (it == user.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return;
    std::error_code ec;
    if (fs::exists(utils::utf8_to_path(it->get<std::string>()), ec) || ec) return;
    LOG_WARNING("") << "'extra_models_dir' of " << utils::path_to_utf8(path)
                    << " names a directory that does not exist: " << it->get<std::string>();
}

bool holds_path(const json& document, const std::vector<std::string>& path) {
    const json* node = &document;
    for (const std::string& key : path) {
        if (!node->is_object()) return false;
        const auto it = node->find(key);
        if (it == node->end()) return false;
        node = &*it;
    }
    return true;
}

// An upgrade never leaves a server that does not start: a value an earlier
// build accepted above a range's top added since is replaced, for this run
// only, and named with where it came from.
json keep_in_range(json settings, const json& user, const fs::path& path) {
    for (const SettingReplacement& replaced : bring_into_range(settings)) {
        const std::string source = holds_path(user, replaced.path) ? utils::path_to_utf8(path) : "the defaults";
        LOG_WARNING("") << replaced.refusal << ": the value " << replaced.was << " of " << source << " is replaced by "
                        << replaced.now;
    }
    return settings;
}

// A migration's rewrite only spares the next start the same migration: a file
// that cannot be written (a read-only directory, say) does not stop this one.
bool save_migrated(const std::string& dir, const json& user) {
    try {
        ConfigFile::save(dir, user);
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING("") << "Could not rewrite " << utils::path_to_utf8(config_path(dir))
                        << " with its migrated settings (" << e.what()
                        << "); the server runs with them, and the next start migrates the file again";
        return false;
    }
}

// No usable config.json: the origins from the environment start a new one,
// unless a file is there that could not be used (it is the user's).
json load_without_user_file(const std::string& dir, json defaults, const std::string& origins) {
    if (origins.empty()) return defaults;
    json user = {{"allowed_origins", origins}};
    const fs::path path = config_path(dir);
    if (stored_file_unusable(path)) {
        LOG_WARNING("") << "Not migrating NIMBARI_ALLOWED_ORIGINS into " << utils::path_to_utf8(path)
                        << ": the file could not be used and was left unchanged";
    } else {
        LOG_WARNING("") << origins_migration_warning(origins);
        save_migrated(dir, user);
    }
    return utils::deep_merge_json(defaults, user);
}

// Moves the origins from the environment into a file that has none; true when
// the file must be rewritten. Configured origins stay, with a warning.
bool migrate_env_origins(json& user, const std::string& origins) {
    const auto it = user.find("allowed_origins");
    if (it == user.end() || (it->is_string() && it->get<std::string>().empty())) {
        user["allowed_origins"] = origins;
        LOG_WARNING("") << origins_migration_warning(origins);
        return true;
    }
    const std::string configured = it->is_string() ? it->get<std::string>() : std::string();
    if (configured == origins) {
        LOG_WARNING("") << "The NIMBARI_ALLOWED_ORIGINS environment variable is deprecated and will be "
                           "removed in a future release. "
                        << "Please unset or remove NIMBARI_ALLOWED_ORIGINS as 'allowed_origins' is already "
                           "configured in config.json.";
    } else {
        LOG_WARNING("") << "The NIMBARI_ALLOWED_ORIGINS environment variable ('" << origins << "') conflicts with "
                        << "the 'allowed_origins' setting in config.json ('" << configured
                        << "') and takes precedence at runtime. "
                        << "NIMBARI_ALLOWED_ORIGINS is deprecated; please unset or remove the environment "
                           "variable to use your config.json setting.";
    }
    return false;
}

}  // namespace

json ConfigFile::load(const std::string& config_dir) {
    const std::string dir = config_dir.empty() ? utils::get_config_dir() : config_dir;
    json defaults = load_defaults();
    const std::string origins = env_value("NIMBARI_ALLOWED_ORIGINS").value_or("");

    std::map<double, std::string> written;
    const json raw = load_user_file(dir, &written);
    if (raw.empty()) return keep_in_range(load_without_user_file(dir, std::move(defaults), origins), raw, {});

    const int version = config_version_of(raw);
    json user = raw;
    const bool refused = replace_refused_values_of(user, defaults, written, config_path(dir));
    const bool had_no_broadcast = user.contains("no_broadcast");
    user = migrate_no_broadcast(std::move(user));
    warn_unknown_keys(user, config_path(dir));
    const bool outdated = version < config_version_of(defaults);
    if (outdated && version < kLatestConfigVersion) migrate_ctx_size_default(user);
    warn_missing_extra_models_dir(user, config_path(dir));
    bool rewrite = outdated;
    if (had_no_broadcast) {
        LOG_INFO("") << "Migrating config: no_broadcast=" << raw.at("no_broadcast").dump()
                     << " -> broadcast=" << user.at("broadcast").dump();
        rewrite = true;
    }
    if (!origins.empty() && migrate_env_origins(user, origins)) rewrite = true;
    // A rewrite would put the values used for the run in place of the user's, or the stand-ins of numbers in
    // place of their text: the file is migrated once it holds no value a set request refuses.
    if (rewrite && (refused || !written.empty())) {
        LOG_INFO("") << "Left " << utils::path_to_utf8(config_path(dir))
                     << " as it is: it holds values the server refuses, named above";
        rewrite = false;
    }
    if (rewrite) {
        if (outdated) {
            const auto it = raw.find("ctx_size");
            if (it != raw.end() && it->is_number_integer() && it->get<long long>() == 4096)
                LOG_INFO("") << "Migrating config: ctx_size 4096 -> -1 (auto-tune enabled)";
        }
        if (save_migrated(dir, user))
            LOG_INFO("") << "Rewrote " << utils::path_to_utf8(config_path(dir)) << " with its migrated settings";
    }
    return keep_in_range(utils::deep_merge_json(defaults, user), user, config_path(dir));
}

}  // namespace nimbo
