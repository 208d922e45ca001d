#pragma once
// The warnings a gateway conversion collects for one request: what it dropped
// or changed. They reach the client in a response header, a log line and the
// answer, so a text never carries control characters.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

// Ordered, each distinct text once, in the order of its first occurrence.
using ConversionWarnings = std::vector<std::string>;

// Appends the text unless an equal one is present. Control characters (below
// 0x20 and 0x7F) are escaped first ("\n", "\r", "\t", else "\xHH"), so a
// client value can neither split a header or log line nor make the HTTP
// library drop the header with every other warning in it. A request may name
// thousands of distinct unknown things, each compared with the texts kept:
// after kMostWarnings texts, one more says that further ones were dropped.
void add_warning(ConversionWarnings& warnings, std::string_view text);
inline constexpr std::size_t kMostWarnings = 256;
inline constexpr std::string_view kMoreWarningsDropped = "Further warnings were dropped";

// The strings with the separator between them; an empty list gives "".
std::string join_strings(const std::vector<std::string>& strings, std::string_view separator);

}  // namespace nimbo
