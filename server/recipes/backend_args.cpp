/*
 * Splits backend argument texts into tokens, checks them against the rules for what may be passed,
 * and converts request values. check_forbidden_args brings together the flag lists, the recipe
 * lookups and the path checks; like check_reserved_args and server_folder_refusal, it returns an
 * empty string for acceptable input and a message otherwise. The numeric request converters throw
 * InvalidRequestException instead. Flags are compared through flag_part, so --flag value and
 * --flag=value meet the same rules.
 */
#include "server/recipes/backend_args.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "server/recipes/model_info.h"
#include "server/recipes/recipe_catalog.h"
#include "server/service_errors.h"
#include "server/utils/json/json_file.h"

namespace nimbo::backends {

namespace fs = std::filesystem;

namespace {

std::string flag_part(const std::string& token) { return token.substr(0, token.find('=')); }

// The recipe an "*_args" option ("sdcpp_args") or a section setting ("sdcpp.args") belongs to.
std::string option_recipe(const std::string& option) {
    // A dot is looked for first: sdcpp.args gives sdcpp. Without one, sdcpp_args loses the five
    // characters of _args, and any other name gives an empty recipe.
    const std::size_t dot = option.find('.');
    if (dot != std::string::npos) return option.substr(0, dot);
    return option.ends_with("_args") ? option.substr(0, option.size() - 5) : std::string();
}

}  // namespace

// Splits on spaces outside quotes and knows no escape sequences. Quotes may open inside a token:
// --x="a b" is the single token --x=a b, or "--x=a b" with keep_quotes, where they wrap everything
// collected so far. An unclosed quote runs to the end of the text.
std::vector<std::string> split_command_line(const std::string& text, bool keep_quotes) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    char quote = 0;
    for (const char c : text) {
        if (quoted) {
            if (c != quote) {
                current.push_back(c);
                continue;
            }
            quoted = false;
            if (keep_quotes) current = std::string(1, quote) + current + quote;
            continue;
        }
        if (c == ' ') {
            if (!current.empty()) tokens.push_back(std::move(current));
            // A moved-from string has no specified content, so it is cleared before the next token
            // is collected.
            current.clear();
        } else if (c == '"' || c == '\'') {
            quoted = true;
            quote = c;
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::string check_reserved_args(const std::string& text, const std::set<std::string>& reserved) {
    for (const auto& token : split_command_line(text, false)) {
        const std::string flag = flag_part(token);
        // Tokens without a leading dash are taken for values and pass. --port=80 is looked up as
        // --port.
        if (flag.empty() || flag[0] != '-' || !reserved.contains(flag)) continue;
        std::string list;
        for (const auto& r : reserved) list += (list.empty() ? "" : ", ") + r;
        return "Argument '" + flag + "' is managed by Nimbari and cannot be overridden.\nReserved arguments: " + list;
    }
    return "";
}

const std::set<std::string>& forbidden_backend_flags() {
    static const std::set<std::string> flags = {
        // Address and key: the server reaches its child on a port of its own with a key of its own.
        "--host", "--port", "--reuse-port", "--api-key", "--api-key-file", "--ssl-key-file", "--ssl-cert-file",
        // Files served, read or written outside the model's own.
        "--path", "--media-path", "--ui-config-file", "--webui-config-file", "--slot-save-path", "--log-file",
        "--log-prompts-dir", "--models-dir", "--models-preset",
        // Programs started by the child.
        "--mcp-servers-config", "--video-ffmpeg-dir"};
    return flags;
}

const std::set<std::string>& recipe_forbidden_flags(const std::string& option) {
    // Returned by reference when the recipe is unknown, so it has to be static to outlive the
    // call.
    static const std::set<std::string> none;
    const RecipeDef* def = find_recipe_def_by_section(option_recipe(option));
    return def ? def->forbidden_flags : none;
}

const std::set<std::string>& remote_code_flags(const std::string& option) {
    static const std::set<std::string> every = {"--trust-remote-code"};
    const RecipeDef* def = find_recipe_def_by_section(option_recipe(option));
    // A recipe's own list replaces the default instead of adding to it; an unknown recipe or an
    // empty list falls back to --trust-remote-code.
    return def && !def->remote_code_flags.empty() ? def->remote_code_flags : every;
}

const std::map<std::string, std::string>& recipe_server_folder_flags(const std::string& option) {
    static const std::map<std::string, std::string> none;
    const RecipeDef* def = find_recipe_def_by_section(option_recipe(option));
    return def ? def->server_folder_flags : none;
}

namespace {

// Empty, rooted (either separator, or a drive letter), or with a ".." segment
// between either separator: a path written for another system must not climb out either.
bool leaves_folder(const std::string& value) {
    if (value.empty() || value[0] == '/' || value[0] == '\\' || (value.size() > 1 && value[1] == ':')) return true;
    for (size_t start = 0;;) {
        const size_t end = value.find_first_of("/\\", start);
        // Compares the whole segment, so a/../b leaves the folder while a..b does not. After a
        // trailing separator start equals the length, which find_first_of and compare both accept.
        if (value.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace

std::string server_folder_refusal(const std::string& option, const std::string& flag, const std::string& folder,
                                  const std::string& value) {
    if (!leaves_folder(value)) return "";
    return "'" + option + "' cannot hold '" + flag + " " + value + "': the folder it names lies in the '" + folder +
           "' folder of the server's cache directory: give a relative path without '..' segments, such as '.'";
}

// The text after the first = wins, so --x=a=b gives a=b. Otherwise the value is the following
// token, even if that looks like a flag, or an empty string at the end of the list. The index i
// must be valid.
std::string flag_value(const std::vector<std::string>& tokens, size_t i) {
    const size_t equals = tokens[i].find('=');
    if (equals != std::string::npos) return tokens[i].substr(equals + 1);
    return i + 1 < tokens.size() ? tokens[i + 1] : std::string();
}

const std::set<std::string>& file_reading_backend_flags() {
    static const std::set<std::string> flags = {
        // Chat templates, and the grammars and JSON schemas that constrain what the child generates.
        "--chat-template-file", "--grammar-file", "-jf", "--json-schema-file",
        // Adapters, control vectors, draft models, projectors and vocoders.
        "--lora", "--lora-scaled", "--control-vector", "--control-vector-scaled", "-md", "--model-draft",
        "--spec-draft-model", "-mm", "--mmproj", "-mv", "--model-vocoder",
        // Lookup caches (the dynamic one is written too).
        "-lcs", "--lookup-cache-static", "-lcd", "--lookup-cache-dynamic"};
    return flags;
}

namespace {

// The files one value of a file flag names: comma-separated, each without
// the ":SCALE" of the scaled forms.
std::vector<std::string> named_files(const std::string& flag, const std::string& value) {
    std::vector<std::string> files;
    for (size_t start = 0;;) {
        const size_t comma = value.find(',', start);
        std::string file = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Cuts at the last colon, so /m/a.gguf:0.5 names /m/a.gguf. Without a colon rfind returns
        // npos and the name stays whole.
        if (flag.ends_with("-scaled")) file = file.substr(0, file.rfind(':'));
        files.push_back(std::move(file));
        if (comma == std::string::npos) return files;
        start = comma + 1;
    }
}

bool inside_one_of(const std::string& file, const std::vector<std::string>& dirs) {
    const fs::path path(file);
    // A relative name would be resolved against this process's working directory, so it is refused
    // before that can happen.
    if (!path.is_absolute()) return false;
    std::error_code ec;
    // Resolves symbolic links and .. segments before the comparison, and also takes a path whose
    // last parts do not exist yet. An error counts as outside.
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) return false;
    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        const fs::path root = fs::weakly_canonical(fs::path(dir), ec);
        if (ec) continue;
        // With root /m/a, the file /m/a/x gives x and is inside, /m/b gives ../b and is not, and
        // the root itself gives . and is refused. Working by path component keeps /m/ab from
        // matching /m/a.
        const fs::path relative = resolved.lexically_relative(root);
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") return true;
    }
    return false;
}

}  // namespace

std::string check_forbidden_args(const std::string& option, const std::string& text, bool allow_remote_code,
                                 const std::vector<std::string>& model_dirs) {
    const std::set<std::string>& own = recipe_forbidden_flags(option);
    const std::set<std::string>& remote_code = remote_code_flags(option);
    const std::map<std::string, std::string>& folders = recipe_server_folder_flags(option);
    const std::vector<std::string> tokens = split_command_line(text, false);
    // Each token is tested, values included, because i moves by one even after a flag that used
    // the next token as its value.
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string flag = flag_part(tokens[i]);
        if (!allow_remote_code && remote_code.contains(flag))
            return "'" + option + "' cannot hold '" + flag +
                   "': it makes the backend run code downloaded with a model, which needs the admin setting "
                   "allow_backend_remote_code";
        if (const auto folder = folders.find(flag); folder != folders.end()) {
            const std::string refusal = server_folder_refusal(option, flag, folder->second, flag_value(tokens, i));
            if (!refusal.empty()) return refusal;
            // An accepted folder flag skips the checks below, so the recipe's folder entry takes
            // precedence over the forbidden lists.
            continue;
        }
        if (forbidden_backend_flags().contains(flag) || own.contains(flag))
            return "'" + option + "' cannot hold '" + flag +
                   "': backend arguments may not make a backend serve, read or write files beyond its models, nor "
                   "change its address or key";
        if (!file_reading_backend_flags().contains(flag)) continue;
        // A file flag without a value yields one empty name, which is not absolute and is
        // therefore refused.
        for (const std::string& file : named_files(flag, flag_value(tokens, i))) {
            if (inside_one_of(file, model_dirs)) continue;
            return "'" + option + "' cannot hold '" + flag + " " + file +
                   "': a file a backend reads must be given by its absolute path inside the model's own directory";
        }
    }
    return "";
}

std::vector<std::string> model_file_dirs(const ModelInfo& model) {
    std::vector<std::string> dirs;
    for (const auto& [role, path] : model.resolved_paths) {
        if (path.empty()) continue;
        std::error_code ec;
        const fs::path file(path);
        // A directory stands for itself and a file for its parent; a path that cannot be examined
        // is treated as a file. Two files in one folder give the same entry twice.
        dirs.push_back(fs::is_directory(file, ec) ? file.string() : file.parent_path().string());
    }
    return dirs;
}

bool has_any_flag(const std::vector<std::string>& tokens, const std::string& flag) {
    return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return flag_part(t) == flag; });
}

int32_t clamp_encoder_ctx_size(int32_t requested, uint64_t trained) {
    // A trained size of 0 or one beyond int32_t sets no limit, and testing it first keeps the
    // casts below in range. With 512 trained, a request for 8192 becomes 512, 256 stays 256, and 0
    // or less becomes 512.
    if (trained == 0 || trained > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return requested;
    if (requested <= 0) return static_cast<int32_t>(trained);
    return std::min(requested, static_cast<int32_t>(trained));
}

int32_t int32_request_value(const nlohmann::json& value, const std::string& name, int32_t min, int32_t max) {
    // Not a number: the JSON library's type error, as before.
    const std::optional<int32_t> number = utils::to_int32_checked(value);
    if (!number || *number < min || *number > max)
        throw InvalidRequestException(name + " must be an integer from " + std::to_string(min) + " to " +
                                      std::to_string(max));
    return *number;
}

// 1e39 and infinity are refused, while a tiny value such as 1e-50 passes and becomes 0.
float float32_request_value(double value, const std::string& name) {
    // Checked before the narrowing, which is undefined beyond the range; NaN fails the comparison.
    if (!(std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max())))
        throw InvalidRequestException(name + " must be a finite number within the 32-bit float range");
    return static_cast<float>(value);
}

bool is_truthy(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return false;
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
        return value.get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
        return value.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
        return value.get<double>() != 0.0;  // NaN too
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::binary:
        // A string counts as true even when empty, unlike an empty array or object.
        return true;
    default:  // array, object
        return !value.empty();
    }
}

std::string labeled_value_text(const std::string& label, const nlohmann::json& value) {
    if (!is_truthy(value)) return label;
    // A string is inserted as it is, since dump() would put quotes around it; the number 5 gives
    // "label: 5". Null, false, zero and empty containers have already returned the bare label.
    return label + ": " + (value.is_string() ? value.get<std::string>() : value.dump());
}

nlohmann::json select_backend_args(const nlohmann::json& options) {
    nlohmann::json out = nlohmann::json::object();
    // Input that is not an object gives an empty object, so the result can be read as an object
    // either way.
    if (!options.is_object()) return out;
    for (const auto& [key, value] : options.items()) {
        if (key == "merge_args" || key.ends_with("_args")) out[key] = value;
    }
    return out;
}

}  // namespace nimbo::backends
