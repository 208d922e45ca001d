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

// Repairs a text that arrives in pieces as valid_utf8 repairs it whole: a
// well-formed sequence cut between two pieces is held back for the next one.
class Utf8Pieces {
public:
    // What of `piece` can go on now: the piece itself when it is well formed
    // and ends on a whole character, else its repaired text, in `out`.
    std::string_view feed(std::string_view piece, std::string& out);
    // What is still held back, each byte as U+FFFD; empty when nothing is.
    std::string finish();

private:
    std::string held_;  // the start of a sequence the last piece cut, at most three bytes
};

// Appends the UTF-8 form of one code point (up to U+10FFFF; the caller checks).
void append_utf8(std::string& out, std::uint32_t code);

}  // namespace nimbo::utils
