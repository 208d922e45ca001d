#pragma once
// The calling thread's cancellation input for outbound backend calls: while a
// scope lives, backend calls made on its thread stop when its record says so.

#include "server/utils/http_client.h"

namespace nimbo {

class RequestCancelScope {
public:
    explicit RequestCancelScope(utils::HttpRequestCancel cancel);
    ~RequestCancelScope();
    RequestCancelScope(const RequestCancelScope&) = delete;
    RequestCancelScope& operator=(const RequestCancelScope&) = delete;

    // The thread's current record; one that never cancels when no scope is open.
    static const utils::HttpRequestCancel& current();

private:
    utils::HttpRequestCancel saved_;
};

}  // namespace nimbo
