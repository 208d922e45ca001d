/*
 * Converts the configured mebibytes to bytes; a zero or negative setting gives the default, as
 * does no configuration.
 */
#include "server/front/request_body_limit.h"

#include "server/config/runtime_config.h"

namespace nimbo {

uint64_t request_body_limit() {
    const RuntimeConfig* config = RuntimeConfig::instance();
    const int mib = config ? config->max_request_body_mb() : 0;
    // Widened before the shift, as 4096 MiB would overflow an int.
    return mib > 0 ? static_cast<uint64_t>(mib) << 20 : kDefaultRequestBodyLimit;
}

}  // namespace nimbo
