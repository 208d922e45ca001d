#pragma once
// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF): the test, the length of one sequence, and the repair of text from
// outside that must become a JSON string or reach a log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbo::utils {

// The length (1 to 4) of the well-formed sequence that starts at `at`, or 0
// when the bytes there are not one (also when `at` is past the end).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The text with every byte that is not part of a well-formed sequence
// replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Appends the UTF-8 form of one code point (up to U+10FFFF; the caller checks).
void append_utf8(std::string& out, std::uint32_t code);

}  // namespace nimbo::utils
