#pragma once
// Texts near a well-formed JSON text, for readers that must accept and refuse
// what a whole parse does: every prefix of each text, and each text with one
// byte at a time replaced by each of `bytes`.

#include <string>
#include <string_view>
#include <vector>

namespace nimbo::testing {

inline std::vector<std::string> damaged_json(const std::vector<std::string>& texts, std::string_view bytes) {
    std::vector<std::string> out;
    for (const std::string& text : texts) {
        for (std::size_t length = 0; length < text.size(); ++length) out.push_back(text.substr(0, length));
        for (std::size_t at = 0; at < text.size(); ++at)
            for (const char byte : bytes) {
                std::string changed = text;
                changed[at] = byte;
                out.push_back(changed);
            }
    }
    return out;
}

}  // namespace nimbo::testing
