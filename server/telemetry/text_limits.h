#pragma once
// The text rules of span attributes: reasoning markers brought to one form or
// stripped, and values kept within the attribute limit without splitting a
// UTF-8 character or, for JSON values, without leaving invalid JSON. Pure
// functions; lengths and limits are in bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbo::telemetry {

// "<|think|>" and "<thought>" become "<think>", their closings "</think>"; an
// open "<think>" that a turn marker ("<turn|>", "<|turn>") ends gets
// "</think>\n" before the marker; runs of one tag (blanks between them)
// collapse into one. Nothing else changes.
std::string normalize_think_tags(std::string text);

// The text without its "<|think|>", "<think>" and "<thought>" blocks (an
// unclosed one runs to the end; a turn marker ends a "<|think|>" block and
// stays), trimmed of blanks, tabs and line ends.
std::string remove_thinking(std::string text);

// The largest length not above `n` at which the value can be cut without
// splitting a UTF-8 sequence.
std::size_t utf8_safe_length(std::string_view value, std::size_t n);

// The value when it fits in `limit` bytes; else its head followed by
// "... [TRUNCATED]" (just the head for a limit of 15 or less), never longer
// than the limit.
std::string truncate_attribute(std::string_view value, std::size_t limit);

// As truncate_attribute, but a value that is valid JSON stays valid JSON:
// {"_truncated":true,"value":"<cut text>"} when that fits, else
// {"_truncated":true}, "{}" or "" as the limit allows.
std::string truncate_json_attribute(const std::string& value, std::size_t limit);

}  // namespace nimbo::telemetry
