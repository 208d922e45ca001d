#pragma once
// Lower-casing and trimming of ASCII text, the one copy every folder uses.
// Bytes outside A-Z (UTF-8 included) pass unchanged; for prefixes and suffixes
// use std::string's starts_with and ends_with.

#include <string>
#include <string_view>

namespace nimbo::utils {

// The text with A-Z turned into a-z.
std::string to_lower(std::string_view text);

// The text without leading and trailing bytes of `blanks`; "" when nothing else is left.
std::string trim(std::string_view text, std::string_view blanks = " \t\r\n");

}  // namespace nimbo::utils
