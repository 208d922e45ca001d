#pragma once
// Secrets made by the server: random bytes from the kernel, as text; and the
// random seeds it picks for a backend that is asked for a random one.

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbo::utils {

// `bytes` random bytes from the kernel's generator as lower-case hex (twice as
// many characters). Throws std::runtime_error when the kernel gives none.
std::string random_hex(size_t bytes);

// A fresh value from 0 to 2147483647 of the kernel's generator.
int32_t random_seed();

}  // namespace nimbo::utils
