/*
 * Masks secret values in launch commands, argument texts and option objects. Commands and texts
 * both go through redact_arguments, which walks a token list and asks is_secret_flag about each
 * flag; redacted_options sends the *_args strings of an object down the same path.
 * keep_redacted_recipe_options repeats the masking on stored options to recognise a masked value
 * that comes back and swaps the stored one in.
 */
#include "server/recipes/argument_redaction.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "server/recipes/backend_args.h"
#include "server/utils/process/process_platform.h"
#include "server/utils/text/text.h"

namespace nimbo {

namespace {

constexpr const char* kHidden = "***";

bool is_flag(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// A token of an argument text kept with its quotes, without them.
std::string unquoted(const std::string& arg) {
    if (arg.size() >= 2 && (arg.front() == '\'' || arg.front() == '"') && arg.back() == arg.front()) {
        return arg.substr(1, arg.size() - 2);
    }
    return arg;
}

// The arguments after the program, redacted; `hide_next` carries over a flag
// whose value is the next argument.
std::vector<std::string> redact_arguments(const std::vector<std::string>& args, size_t first,
                                          const std::string& marker = kHidden) {
    std::vector<std::string> shown(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
    bool hide_next = false;
    for (size_t i = first; i < args.size(); ++i) {
        const std::string arg = unquoted(args[i]);
        // The token after a secret flag is hidden even if it starts with a single dash; only one
        // that starts with -- and has more after it is read as the next flag.
        if (hide_next && !(arg.size() > 2 && arg.compare(0, 2, "--") == 0)) {
            shown.push_back(marker);
            hide_next = false;
            continue;
        }
        hide_next = false;
        const size_t eq = arg.find('=');
        if (is_flag(arg) && eq != std::string::npos && is_secret_flag(std::string_view(arg).substr(0, eq))) {
            shown.push_back(arg.substr(0, eq + 1) + marker);
            continue;
        }
        shown.push_back(args[i]);
        // Only the two-token form carries over: --api-key abc becomes --api-key ***, while
        // --api-key=abc was already masked above.
        hide_next = is_flag(arg) && eq == std::string::npos && is_secret_flag(arg);
    }
    return shown;
}

}  // namespace

std::string redact_argument_text(const std::string& text, const std::string& marker) {
    // Quotes are kept so that a value with spaces is still one token after the shown list is
    // joined again.
    const std::vector<std::string> args = backends::split_command_line(text, true);
    const std::vector<std::string> shown = redact_arguments(args, 0, marker);
    // Joining would shrink runs of spaces to one, so a text with nothing hidden skips it.
    if (shown == args) return text;
    std::string joined;
    for (const std::string& arg : shown) joined += (joined.empty() ? "" : " ") + arg;
    return joined;
}

bool is_secret_flag(std::string_view flag) {
    if (flag.starts_with('-')) return utils::is_secret_flag(flag);
    // An option's name, such as api_key, is read as its flag.
    return !flag.empty() && utils::is_secret_flag("--" + std::string(flag));
}

std::vector<std::string> redact_launch_command(const std::vector<std::string>& command) {
    return redact_arguments(command, command.empty() ? 0 : 1);
}

namespace {

template <typename Json>
Json redacted_options(const Json& options) {
    if (!options.is_object()) return options;
    Json shown = options;
    for (auto& [name, value] : shown.items()) {
        if (value.is_string() && name.ends_with("_args")) {
            value = redact_argument_text(value.template get<std::string>(), kHidden);
        } else if (is_secret_flag(name) && !value.is_null()) {
            value = kHidden;
        }
    }
    return shown;
}

}  // namespace

nlohmann::json redact_recipe_options(const nlohmann::json& options) { return redacted_options(options); }

nlohmann::ordered_json redact_recipe_options(const nlohmann::ordered_json& options) {
    return redacted_options(options);
}

nlohmann::json keep_redacted_recipe_options(nlohmann::json sent, const nlohmann::json& stored) {
    if (!sent.is_object() || !stored.is_object()) return sent;
    for (auto& [name, value] : sent.items()) {
        const auto it = stored.find(name);
        if (it == stored.end() || value == *it) continue;
        // Masks this one stored option in an object of its own, because masking depends on the
        // name. A sent value that differs from the masked form is a real edit and stays.
        const nlohmann::json one = {{name, *it}};
        if (value == redact_recipe_options(one)[name]) value = *it;
    }
    return sent;
}

}  // namespace nimbo
