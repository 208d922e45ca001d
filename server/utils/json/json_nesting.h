#pragma once
// The one bound on how deep the arrays and objects of a JSON document the
// server reads may nest, from a client or from a file, checked on its text
// before it is parsed: the JSON library copies, compares and writes documents
// recursively, so a hostile depth would exhaust the stack. A document the
// server writes is held to the same bound, so that it never writes a file it
// would refuse to read.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbo::utils {

inline constexpr int kMaxJsonNesting = 512;

// What a text nested deeper than kMaxJsonNesting is refused with.
inline constexpr const char* kJsonNestingRefusal = "nesting deeper than 512 levels";
static_assert(kMaxJsonNesting == 512, "kJsonNestingRefusal names the bound");

// The offset of the first "[" or "{" of the text that lies deeper than
// `limit` (strings skipped, their escapes followed), or npos; a text that is
// no JSON is only counted, never refused.
std::size_t json_nesting_beyond(std::string_view text, int limit);

inline bool json_nesting_within(std::string_view text, int limit) {
    return json_nesting_beyond(text, limit) == std::string_view::npos;
}

// Throws std::runtime_error(kJsonNestingRefusal) for a text nested deeper
// than kMaxJsonNesting.
void check_json_nesting(std::string_view text);

// Json::parse(text, nullptr, false) of an outside peer's text: discarded, as
// a text that is no JSON is, when nested deeper than kMaxJsonNesting.
template <class Json>
Json parse_within_nesting(std::string_view text) {
    if (!json_nesting_within(text, kMaxJsonNesting)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

// json_nesting_within of a document in memory, the value itself at depth 1,
// walked without recursion (the document may come from a reader that does
// not bound it).
template <class Json>
bool json_value_nesting_within(const Json& value, int limit) {
    if (!value.is_structured()) return true;
    using Iterator = typename Json::const_iterator;
    std::vector<std::pair<Iterator, Iterator>> open;  // the containers entered, innermost last
    open.emplace_back(value.cbegin(), value.cend());
    if (limit < 1) return false;
    while (!open.empty()) {
        auto& [next, end] = open.back();
        if (next == end) {
            open.pop_back();
            continue;
        }
        const Json& element = *next;
        ++next;
        if (!element.is_structured()) continue;
        if (static_cast<int>(open.size()) >= limit) return false;
        open.emplace_back(element.cbegin(), element.cend());
    }
    return true;
}

}  // namespace nimbo::utils
