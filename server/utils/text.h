#pragma once
// Lower-casing, trimming and near-word matching of ASCII text, the one copy
// every folder uses.
// Bytes outside A-Z (UTF-8 included) pass unchanged; for prefixes and suffixes
// use std::string's starts_with and ends_with.

#include <string>
#include <string_view>
#include <vector>

namespace nimbo::utils {

// The text with A-Z turned into a-z.
std::string to_lower(std::string_view text);

// The text without leading and trailing bytes of `blanks`; "" when nothing else is left.
std::string trim(std::string_view text, std::string_view blanks = " \t\r\n");

// The number of single-byte insertions, deletions and replacements that turn
// `a` into `b` (Levenshtein distance).
size_t edit_distance(std::string_view a, std::string_view b);

// The candidate nearest to `text` by edit distance (the first of equals), or
// "" when even that one differs in more than a third of `text`'s bytes (and
// more than two): a misspelling, not another word.
std::string nearest_word(std::string_view text, const std::vector<std::string>& candidates);

}  // namespace nimbo::utils
