#pragma once
// The largest request body the server accepts. The front refuses a larger
// body with 413 before reading it; routes that read uploads bound what they
// read by the same value.

#include <cstdint>
#include <string>

namespace nimbo {

inline constexpr uint64_t kDefaultRequestBodyLimit = uint64_t{64} << 20;

// In bytes: the "max_request_body_mb" setting of the running configuration,
// or 64 MiB (kDefaultRequestBodyLimit) before there is one.
uint64_t request_body_limit();

// Reserves the block for a request body of `length` bytes (at most
// kDefaultRequestBodyLimit; a larger one grows as it arrives). A large block
// is backed by huge pages where the system offers them: a body written into
// fresh memory otherwise costs a page fault per 4 KiB, a third of the CPU
// that reading a 50 MiB body takes.
void reserve_request_body(std::string& body, uint64_t length);

}  // namespace nimbo
