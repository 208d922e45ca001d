#pragma once
// A few of an HTTP message's headers read in one walk over the HTTP library's
// header map, each as the library's own lookups read it. Those search the
// map's tree, folding every byte of both names through ::tolower at each
// step (about 1k instructions a name); a walk compares a name's length first.
// The program keeps the C locale, where ::tolower folds A-Z only, as
// equals_lower does.

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

#include "server/utils/text/text.h"

namespace nimbo::utils {

// Calls `take(i, value)` once for each of `lower_names` (lower-case, each
// listed once) that `headers` holds, in the map's order, with the first of
// the name's values up to any NUL byte: what the library's get_header_value
// returns where its has_header is true. The map keeps a name's values
// together in the order they came, so the first one met is the first.
template <class Headers, class Names, class Take>
void for_each_header_value(const Headers& headers, const Names& lower_names, Take&& take) {
    const size_t none = std::size(lower_names);
    size_t previous = none;  // the name the header before is
    size_t taken = 0;
    for (const auto& [name, value] : headers) {
        size_t match = 0;
        for (const auto& wanted : lower_names) {
            if (equals_lower(name, wanted)) break;
            ++match;
        }
        if (match != none && match != previous) {
            take(match, std::string_view(value.c_str()));
            // Every name's first value is taken: the later headers add none.
            if (++taken == none) return;
        }
        previous = match;
    }
}

// The first value of each of `lower_names`, read as above; none where absent.
// The values are views into `headers`.
template <class Headers, size_t N>
std::array<std::optional<std::string_view>, N> header_values(const Headers& headers,
                                                             const std::string_view (&lower_names)[N]) {
    std::array<std::optional<std::string_view>, N> values;
    for_each_header_value(headers, lower_names, [&values](size_t i, std::string_view value) { values[i] = value; });
    return values;
}

}  // namespace nimbo::utils
