#pragma once
// The largest request body the server accepts. The front refuses a larger
// body with 413 before reading it, and a chunked one, or one the library
// decodes (Content-Encoding), once it outgrows the limit as it is read;
// routes that read uploads bound what they read by the same value.

#include <cstdint>

namespace nimbo {

inline constexpr uint64_t kDefaultRequestBodyLimit = uint64_t{64} << 20;

// In bytes: the "max_request_body_mb" setting of the running configuration,
// or 64 MiB (kDefaultRequestBodyLimit) before there is one.
uint64_t request_body_limit();

}  // namespace nimbo
