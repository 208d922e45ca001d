/*
 * Turns the user's rvb_args text into a checked list of flags and values. The text is split at
 * spaces, then taken in pairs; each flag must be on a fixed list and its value must pass that
 * flag's own rule. Values come back in one normal form, and the first problem ends the work with
 * std::invalid_argument, so a caller never gets a partial list.
 */
#include "server/backends/rvb/rvb_args.h"

#include <charconv>
#include <set>
#include <stdexcept>

namespace nimbo::backends::rvb {

namespace {

constexpr size_t kMaxLength = 4096;
// Six accepted flags, each used at most once with one value, make 12 tokens; raise this when
// adding a flag.
constexpr size_t kMaxTokens = 12;

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

int64_t int_in_range(const std::string& flag, const std::string& value, int64_t low, int64_t high,
                     const std::string& range_error) {
    const int64_t number = parse_rvb_int_arg(flag, value);
    if (number < low || number > high) refuse(range_error);
    return number;
}

}  // namespace

std::vector<std::string> split_rvb_args(const std::string& text) {
    if (text.size() > kMaxLength) refuse("rvb_args exceeds the maximum supported length");
    std::vector<std::string> tokens;
    std::string current;
    for (const char c : text) {
        // Where char is signed, bytes from 128 up would be negative and fail the test for control
        // characters; the cast prevents that. Tabs and newlines are refused, so a space is the one
        // separator.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '"' || byte < 32 || byte == 127)
            refuse("rvb_args accepts only unquoted, space-separated flag/value pairs");
        if (c == ' ') {
            if (!current.empty()) tokens.push_back(std::move(current));
            // A moved-from string has no specified content, so it is cleared before reuse. Runs of
            // spaces add no empty tokens.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    if (tokens.size() > kMaxTokens) refuse("rvb_args contains too many arguments");
    return tokens;
}

int64_t parse_rvb_int_arg(const std::string& flag, const std::string& value) {
    const std::string error = flag + " requires an integer value";
    const size_t digits_from = !value.empty() && value.front() == '-' ? 1 : 0;
    // Catches both an empty value and a lone "-".
    if (value.size() == digits_from) refuse(error);
    for (size_t i = digits_from; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') refuse(error);
    int64_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Digits alone can still overflow: 99999999999999999999 does not fit int64_t and is refused
    // here.
    if (ec != std::errc() || end != value.data() + value.size()) refuse(error);
    return number;
}

std::string check_rvb_pmode(const std::string& value) {
    static const std::set<std::string> modes = {"default", "powersaver", "balanced", "performance", "turbo"};
    if (!modes.count(value)) refuse("--pmode must be one of: default, powersaver, balanced, performance, turbo");
    return value;
}

std::string check_rvb_arg(const std::string& flag, const std::string& value, int32_t ctx_size) {
    if (flag == "--pmode") return check_rvb_pmode(value);
    if (flag == "--prefill-chunk-len") {
        const int64_t number = parse_rvb_int_arg(flag, value);
        // Zero and anything below -1 are refused. With ctx_size 4096, 4096 passes and 4097 does
        // not; a ctx_size of 0 or less skips that limit.
        if (number != -1 && number < 1) refuse("--prefill-chunk-len must be -1 or a positive integer");
        if (ctx_size > 0 && number > ctx_size) refuse("--prefill-chunk-len cannot exceed ctx_size");
        // Rewriting the number drops leading zeros, so "007" becomes "7".
        return std::to_string(number);
    }
    if (flag == "--img-pre-resize")
        return std::to_string(int_in_range(flag, value, 0, 4, "--img-pre-resize must be between 0 and 4"));
    if (flag == "--socket" || flag == "--q-len")
        return std::to_string(int_in_range(flag, value, 1, 1024, flag + " must be between 1 and 1024"));
    if (flag == "--preemption") {
        if (value == "1" || value == "true") return "1";
        if (value == "0" || value == "false") return "0";
        refuse("--preemption must be one of: 0, 1, false, true");
    }
    refuse("rvb_args flag is not allowed: " + flag);
}

// Empty text gives an empty list. A token after a flag is always its value, so in "--socket
// --q-len 4" the socket value is "--q-len", which fails as an integer.
std::vector<std::string> parse_rvb_args(const std::string& text, int32_t ctx_size) {
    const std::vector<std::string> tokens = split_rvb_args(text);
    std::vector<std::string> args;
    std::set<std::string> seen;
    for (size_t i = 0; i < tokens.size(); i += 2) {
        const std::string& flag = tokens[i];
        if (flag.size() < 2 || !flag.starts_with("--"))
            refuse("rvb_args expects canonical long flags beginning with '--': " + flag);
        if (flag.find('=') != std::string::npos)
            refuse("rvb_args requires '--flag value' syntax instead of '--flag=value': " + flag);
        if (!seen.insert(flag).second) refuse("rvb_args contains a duplicate flag: " + flag);
        if (i + 1 >= tokens.size()) refuse("rvb_args flag requires a value: " + flag);
        args.push_back(flag);
        args.push_back(check_rvb_arg(flag, tokens[i + 1], ctx_size));
    }
    return args;
}

}  // namespace nimbo::backends::rvb
