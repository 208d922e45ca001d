#include "server/backends/call_record.h"

#include "server/utils/http/request_cancel_scope.h"

namespace nimbo {

const CallRecord& CallRecord::none() {
    static const CallRecord record;
    return record;
}

CallRecord CallRecord::of_thread() {
    return {.cancel = RequestCancelScope::current(), .client = ClientProbe::serving()};
}

}  // namespace nimbo
