#include "server/utils/json/json_nesting.h"

#include <stdexcept>

#include "server/utils/json/json_walk.h"

namespace nimbo::utils {

std::size_t json_nesting_beyond(std::string_view text, int limit) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    int depth = 0;
    for (const char* p = begin; p < end; ++p) {
        switch (*p) {
        case '"':
            // A string ends at the first quote no backslash escapes; what follows a backslash never ends it.
            for (p = plain_string_end(p + 1, end); p < end && *p != '"'; p = plain_string_end(p, end)) {
                if (*p == '\\' && ++p == end) break;
                ++p;
            }
            if (p >= end) return std::string_view::npos;
            break;
        case '[':
        case '{':
            if (++depth > limit) return static_cast<std::size_t>(p - begin);
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return std::string_view::npos;
}

void check_json_nesting(std::string_view text) {
    if (!json_nesting_within(text, kMaxJsonNesting)) throw std::runtime_error(kJsonNestingRefusal);
}

}  // namespace nimbo::utils
