#pragma once
// Secrets made by the server: random bytes from the kernel, as text.

#include <cstddef>
#include <string>

namespace nimbo::utils {

// `bytes` random bytes from the kernel's generator as lower-case hex (twice as
// many characters). Throws std::runtime_error when the kernel gives none.
std::string random_hex(size_t bytes);

}  // namespace nimbo::utils
