#pragma once
// The one tokenizer of user-supplied backend argument strings (the "*_args"
// load options) and the checks of custom arguments against the flags that a
// backend manages itself.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace nimbo::backends {

// Splits on spaces only; single or double quotes group (never split) and are
// dropped, or with keep_quotes wrap everything collected so far in the token.
// An unterminated quote leaves its text in the last token.
std::vector<std::string> split_command_line(const std::string& text, bool keep_quotes);

// Empty when no token's flag part (the text before the first "=") is a member
// of `reserved`; otherwise the message naming the first such flag and listing
// the reserved set in its order.
std::string check_reserved_args(const std::string& text, const std::set<std::string>& reserved);

// True when the flag part of some token equals `flag` exactly.
bool has_any_flag(const std::vector<std::string>& tokens, const std::string& flag);

// An encoder's context: the requested size bounded by the trained one; the
// trained size when nothing (<= 0) was requested; the request when the trained
// size is unknown (0) or does not fit 31 bits.
int32_t clamp_encoder_ctx_size(int32_t requested, uint64_t trained);

}  // namespace nimbo::backends
