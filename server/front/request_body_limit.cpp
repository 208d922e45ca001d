#include "server/front/request_body_limit.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "server/config/runtime_config.h"

namespace nimbo {

uint64_t request_body_limit() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    const int mib = config ? config->max_request_body_mb() : 0;
    return mib > 0 ? static_cast<uint64_t>(mib) << 20 : kDefaultRequestBodyLimit;
}

void reserve_request_body(std::string& body, uint64_t length) {
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    // Below this, most of a block would lie outside its whole huge pages.
    constexpr size_t kHugeFrom = size_t{4} << 20;
    body.reserve(static_cast<size_t>(std::min(length, kDefaultRequestBodyLimit)));
    if (body.capacity() < kHugeFrom) return;
    const auto begin = reinterpret_cast<uintptr_t>(body.data());
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + body.capacity()) & ~(kHugePage - 1);
    // Only advice: without huge pages the block is as it was.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace nimbo
