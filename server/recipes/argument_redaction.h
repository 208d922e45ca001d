#pragma once
// What may be shown of a backend's command line, its argument settings and
// its load options: the values of flags that carry secrets (API keys, tokens)
// are replaced by a marker, so the health page, the MCP tools and the
// configuration reads never publish them.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

// True for a flag whose name ends in "key" or "token", in any letter case
// (--api-key, --hf-token, -hf_token), and for -hft; a name without dashes
// (an option's, api_key) is read as its flag.
bool is_secret_flag(std::string_view flag);

// The argument list with the value after each secret flag, and the part after
// "=" of each secret flag=value, shown as "***". The first element (the
// program) is kept as it is.
std::vector<std::string> redact_launch_command(const std::vector<std::string>& command);

// An argument text (a "*_args" setting or option) with the value of each
// secret flag shown as `marker` (split and joined as a command line); a text
// without a secret comes back unchanged.
std::string redact_argument_text(const std::string& text, const std::string& marker);

// The options with secrets hidden as "***": inside every string option whose name ends
// in "_args" as in a command line, and the whole value of an option whose own
// name ends in "key" or "token".
nlohmann::json redact_recipe_options(const nlohmann::json& options);
// The same for options that keep their members' order (a job step's parameters).
nlohmann::ordered_json redact_recipe_options(const nlohmann::ordered_json& options);

// The options sent with each value that is the shown form (redact_recipe_options)
// of a different value of the same option in `stored` put back to that value:
// a shown view sent back, as a load body or saved options, keeps its secrets.
nlohmann::json keep_redacted_recipe_options(nlohmann::json sent, const nlohmann::json& stored);

}  // namespace nimbo
