/*
 * Hands out one shared, constant empty record, built on first use.
 */
#include "server/backends/call_record.h"

namespace nimbo {

const CallRecord& CallRecord::none() {
    static const CallRecord record;
    return record;
}

}  // namespace nimbo
