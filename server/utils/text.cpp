/*
 * Works on single bytes, with no locale and no UTF-8 decoding; nearest_word runs edit_distance
 * against each candidate and keeps the smallest result.
 */
#include "server/utils/text.h"

#include <algorithm>
#include <numeric>

namespace nimbo::utils {

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

std::string trim(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), size_t{0});
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's cell j - 1, which row[j - 1] no longer does once this row has
        // overwritten it.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string nearest_word(std::string_view text, const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    size_t best_distance = 0;
    for (const std::string& candidate : candidates) {
        const size_t distance = edit_distance(text, candidate);
        if (best == nullptr || distance < best_distance) {
            best = &candidate;
            best_distance = distance;
        }
    }
    // A 5-byte text allows 2 edits and a 12-byte one 4. An empty text allows 2 as well, so it can
    // match a candidate of one or two bytes.
    if (best == nullptr || best_distance > std::max<size_t>(2, text.size() / 3)) return "";
    return *best;
}

}  // namespace nimbo::utils
