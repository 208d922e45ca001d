#pragma once
// The SHA-256 of bytes in memory, for a file whose content is checked when it
// is read back.

#include <string>
#include <string_view>

namespace nimbo::utils {

// 64 lower-case hex digits; throws std::runtime_error when the digest is not
// available.
std::string sha256_hex(std::string_view bytes);

}  // namespace nimbo::utils
