/*
 * Reads the loosely shaped JSON of the model hubs and decides whether a ModelScope answer is a
 * failure. check_modelscope_envelope takes a verdict from the answer's code, lets the success flag
 * add a failure, and only then builds a message and picks the exception type through
 * looks_like_not_found. The other readers walk candidate keys in the given order and treat a
 * non-object value as having none of them. No state is kept between calls.
 */
#include "server/model_registry/registry_errors.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "server/model_registry/model_registry.h"
#include "server/utils/text/text.h"

namespace nimbo::models {
namespace {

// Leading white space, then decimal digits up to the first other character;
// nothing without digits or beyond 64 bits.
std::optional<uint64_t> leading_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    uint64_t number = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so the sum cannot wrap. The largest value,
        // 18446744073709551615, passes: its last digit 5 gives the bound 1844674407370955161,
        // which the number equals. With a last digit of 6 the bound drops by one and the result is
        // nothing.
        if (number > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

// A count held directly by a JSON number; nothing for other kinds.
std::optional<uint64_t> integer_count(const nlohmann::json& v) {
    // Must come before the signed test: is_number_integer is true for unsigned numbers as well,
    // and a count above the int64 range would turn negative there and end up as 0.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, v.get<int64_t>()));
    return std::nullopt;
}

// The returned pointer refers into the given value and lives no longer than it. Presence alone
// decides, so the first spelling wins whatever kind of value it holds.
const nlohmann::json* member(const nlohmann::json& value, const char* first, const char* second) {
    if (!value.is_object()) return nullptr;
    if (const auto it = value.find(first); it != value.end()) return &*it;
    if (const auto it = value.find(second); it != value.end()) return &*it;
    return nullptr;
}

struct Verdict {
    bool failed = false;
    // Keeps the hub's own spelling for the error text; empty when the answer has no readable code.
    std::string code{};
};

// A missing code, or one that is neither integer nor string, counts as no failure and leaves the
// decision to the success flag. The number 404 gives {true, "404"}; the string "Success" gives
// {false, "Success"}.
Verdict code_verdict(const nlohmann::json* code) {
    if (!code) return {};
    if (code->is_number_unsigned()) {
        const uint64_t n = code->get<uint64_t>();
        return {n != 0 && n != 200, std::to_string(n)};
    }
    if (code->is_number_integer()) {
        const int64_t n = code->get<int64_t>();
        return {n != 0 && n != 200, std::to_string(n)};
    }
    if (code->is_string()) {
        const std::string text = code->get<std::string>();
        const std::string lowered = utils::to_lower(text);
        return {lowered != "0" && lowered != "200" && lowered != "ok" && lowered != "success", text};
    }
    return {};
}

}  // namespace

void check_modelscope_envelope(const nlohmann::json& answer, const std::string& subject) {
    if (!answer.is_object()) return;
    Verdict verdict = code_verdict(member(answer, "Code", "code"));
    // The flag can add a failure but never clear one: code 500 with Success true still fails. Only
    // a real boolean counts; the string "false" is ignored.
    if (const nlohmann::json* success = member(answer, "Success", "success"); success && success->is_boolean())
        verdict.failed = verdict.failed || !success->get<bool>();
    if (!verdict.failed) return;
    std::string message = first_string(answer, {"Message", "message", "Msg", "msg"});
    if (message.empty()) message = "ModelScope API rejected the request";
    const std::string detail = verdict.code.empty() ? message : message + " (code " + verdict.code + ")";
    // {"Code": 404, "Message": "gone"} gives the detail "gone (code 404)" and, because of the
    // code, the not-found type. With code 500 the same message would end in the runtime_error
    // below.
    if (looks_like_not_found(verdict.code, message))
        throw RegistryNotFoundError("ModelScope repository not found or not accessible: " + subject + " (" + detail +
                                    ")");
    throw std::runtime_error(detail + " for " + subject);
}

// Codes must match as a whole after lower-casing, so "E3001" matches and "4040" does not, while a
// phrase may stand anywhere in the message.
bool looks_like_not_found(const std::string& code, const std::string& message) {
    static const char* const kCodes[] = {"401", "403", "404", "e3001", "e3002", "e3020"};
    const std::string lowered_code = utils::to_lower(code);
    for (const char* c : kCodes)
        if (lowered_code == c) return true;
    static const char* const kPhrases[] = {"not found",     "does not exist", "not exist",    "permission denied",
                                           "access denied", "not accessible", "unauthorized", "authentication failed"};
    const std::string lowered = utils::to_lower(message);
    for (const char* phrase : kPhrases)
        if (lowered.find(phrase) != std::string::npos) return true;
    return false;
}

std::string first_string(const nlohmann::json& value, const std::vector<std::string>& keys) {
    if (!value.is_object()) return {};
    for (const std::string& key : keys)
        if (const auto it = value.find(key); it != value.end() && it->is_string()) return it->get<std::string>();
    return {};
}

std::vector<std::string> string_list(const nlohmann::json& value, const std::vector<std::string>& keys) {
    if (!value.is_object()) return {};
    for (const std::string& key : keys) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        if (it->is_string()) return {it->get<std::string>()};
        // A value of another kind passes the turn to the next key, but an array ends the search
        // even when it is empty or holds no strings.
        if (!it->is_array()) continue;
        std::vector<std::string> list;
        for (const nlohmann::json& element : *it)
            if (element.is_string()) list.push_back(element.get<std::string>());
        return list;
    }
    return {};
}

uint64_t first_count(const nlohmann::json& value, const std::vector<std::string>& keys, uint64_t fallback) {
    if (!value.is_object()) return fallback;
    for (const std::string& key : keys) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        if (const auto n = integer_count(*it)) return *n;
        // A string without leading digits does not end the search; the next key is tried.
        if (it->is_string())
            if (const auto n = leading_number(it->get<std::string>())) return *n;
    }
    return fallback;
}

uint64_t file_size_of(const nlohmann::json& value) {
    if (!value.is_object()) return 0;
    for (const char* key : {"size", "Size", "FileSize", "file_size"}) {
        const auto it = value.find(key);
        if (it == value.end()) continue;
        if (const auto n = integer_count(*it)) return *n;
        // Here a string settles the answer: {"size": "abc", "Size": 5} gives 0, where first_count
        // would go on and return 5. A null or a fraction still moves on to the next key.
        if (it->is_string()) return leading_number(it->get<std::string>()).value_or(0);
    }
    return 0;
}

}  // namespace nimbo::models
