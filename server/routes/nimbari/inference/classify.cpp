#include "server/routes/nimbari/inference/classify.h"

#include <algorithm>
#include <unordered_set>

namespace nimbo {

namespace {

bool is_blank(const std::string& label) {
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

bool has_control_byte(const std::string& label) {
    return std::any_of(label.begin(), label.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
    });
}

}  // namespace

std::string validate_labels(const std::vector<std::string>& labels) {
    std::unordered_set<std::string> seen;
    for (const auto& label : labels) {
        if (is_blank(label)) return "labels must not be blank";
        if (has_control_byte(label)) return "labels must not contain control characters such as newline or tab";
        if (!seen.insert(label).second) return "duplicate label: '" + label + "'";
    }
    return "";
}

}  // namespace nimbo
