#pragma once
// The calling thread's cancellation input for outbound backend calls: while a
// scope lives, backend calls made on its thread stop when its record says so.

#include "server/utils/http_client.h"

namespace nimbo {

class RequestCancelScope {
public:
    // Makes the record's flag current, and its callback when it has one (else
    // the outer callback stays); the destructor restores the outer record.
    explicit RequestCancelScope(utils::HttpRequestCancel cancel);
    ~RequestCancelScope();
    RequestCancelScope(const RequestCancelScope&) = delete;
    RequestCancelScope& operator=(const RequestCancelScope&) = delete;

    // The thread's current record; one that never cancels when no scope is open.
    static const utils::HttpRequestCancel& current();

private:
    utils::HttpRequestCancel saved_;
};

// A copy of the thread's current record, for a later call or another thread.
utils::HttpRequestCancel capture_request_cancel_check();

}  // namespace nimbo
