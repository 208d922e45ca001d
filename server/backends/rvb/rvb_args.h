#pragma once
// The "rvb_args" load option: the only extra flags a user may put on the rvb
// serve command line, each once and with a checked value in its canonical
// form. Pure functions; every violation is a std::invalid_argument naming
// the rule.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbo::backends::rvb {

// Flag, value, flag, value ... in the user's order, for the option text and
// the load's context size (0 or less: no bound for --prefill-chunk-len).
std::vector<std::string> parse_rvb_args(const std::string& text, int32_t ctx_size);
// The tokens of the text: at most 4096 bytes, split on spaces, no quotes or
// control characters, at most 12 tokens.
std::vector<std::string> split_rvb_args(const std::string& text);
// The canonical value of one allowed flag.
std::string check_rvb_arg(const std::string& flag, const std::string& value, int32_t ctx_size);
std::string check_rvb_pmode(const std::string& value);
// An optional "-" and decimal digits only, within 64 bits; else "<flag>
// requires an integer value".
int64_t parse_rvb_int_arg(const std::string& flag, const std::string& value);

}  // namespace nimbo::backends::rvb
