/*
 * Keeps a request's warning list bounded and free of repeats. Each text is escaped before it is
 * compared with those already kept, so two inputs that escape to the same characters count as one
 * warning. The list's own size is the only state, and it also tells whether the closing notice has
 * been added.
 */
#include "server/services/gateway_conversion/conversion_warnings.h"

#include <algorithm>

namespace nimbo {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The two hex digits are the upper and lower half of the byte, so 0x1B is written as \x1b.
void append_escaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
}

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_control(c)) {
            append_escaped(out, c);
        } else {
            // Bytes from 0x80 up are copied as they are, which leaves UTF-8 text whole.
            out += ch;
        }
    }
    return out;
}

}  // namespace

void add_warning(ConversionWarnings& warnings, std::string_view text) {
    // Past the bound, the last text already says that more were dropped.
    if (warnings.size() > kMostWarnings) return;
    std::string clean = without_controls(text);
    if (std::find(warnings.begin(), warnings.end(), clean) != warnings.end()) return;
    // The 257th distinct text is replaced by the notice. The size is then 257, so the first check
    // ends every later call.
    warnings.push_back(warnings.size() < kMostWarnings ? std::move(clean) : std::string(kMoreWarningsDropped));
}

std::string join_strings(const std::vector<std::string>& strings, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i > 0) out += separator;
        out += strings[i];
    }
    return out;
}

}  // namespace nimbo
