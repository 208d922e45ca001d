/*
 * Gives the body limit as a default constant; no setting is consulted.
 */
#include "server/core/request_body_limit.h"

namespace nimbo {

uint64_t request_body_limit() { return kDefaultRequestBodyLimit; }

}  // namespace nimbo
