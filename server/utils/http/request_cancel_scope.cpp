#include "server/utils/http/request_cancel_scope.h"

#include <utility>

namespace nimbo {

namespace {

// Per thread, not members: the backend calls a request makes are not handed the request, and its
// thread is what they share with the scope.
thread_local utils::HttpRequestCancel t_current;
thread_local ClientProbe* t_probe = nullptr;

}  // namespace

// A record without a callback keeps the outer callback, and one without a flag
// the outer flag: a scope that only adds a flag (a load's cancel flag) must not
// switch off the client's connection check, nor a route's own scope the
// cancellation of the MCP call that runs it in process.
RequestCancelScope::RequestCancelScope(utils::HttpRequestCancel cancel) : saved_(t_current) {
    if (cancel.cancelled) {
        t_current.cancelled = cancel.cancelled;
        t_current.cancel_fd = cancel.cancel_fd;
    }
    if (cancel.should_cancel) {
        t_current.should_cancel = std::move(cancel.should_cancel);
        t_current.hangup_fd = cancel.hangup_fd;
    }
}

RequestCancelScope::~RequestCancelScope() { t_current = std::move(saved_); }

const utils::HttpRequestCancel& RequestCancelScope::current() { return t_current; }

utils::HttpRequestCancel capture_request_cancel_check() { return t_current; }

ClientProbe::Serving::Serving(ClientProbe& probe) : outer_(t_probe) { t_probe = &probe; }

ClientProbe::Serving::~Serving() { t_probe = outer_; }

ClientProbe* ClientProbe::serving() { return t_probe; }

}  // namespace nimbo
