#include "server/utils/http/request_cancel_scope.h"

#include <utility>

namespace nimbo {

namespace {

// Per thread, not a member: the backend calls that take no call record yet (the media, embedding
// and load calls, the jobs' and installs' transfers) are not handed their caller, and its thread
// is what they share with the scope. A route request's calls read its record (CallRecord) instead.
thread_local utils::HttpRequestCancel t_current;
// Per thread, not a member: cpp-httplib hands a route's handler only the request and the response,
// so the front's connection reaches the request's call record through the thread that serves it.
thread_local ClientProbe* t_probe = nullptr;

void join(utils::HttpRequestCancel& into, utils::HttpRequestCancel cancel) {
    if (cancel.cancelled) {
        into.cancelled = cancel.cancelled;
        into.cancel_fd = cancel.cancel_fd;
    }
    if (cancel.should_cancel) {
        into.should_cancel = std::move(cancel.should_cancel);
        into.hangup_fd = cancel.hangup_fd;
    }
}

}  // namespace

// A record without a callback keeps the outer callback, and one without a flag
// the outer flag: a scope that only adds a flag (a load's cancel flag) must not
// switch off the client's connection check, nor a route's own scope the
// cancellation of the MCP call that runs it in process.
RequestCancelScope::RequestCancelScope(utils::HttpRequestCancel cancel) : saved_(t_current) {
    join(t_current, std::move(cancel));
}

RequestCancelScope::~RequestCancelScope() { t_current = std::move(saved_); }

const utils::HttpRequestCancel& RequestCancelScope::current() { return t_current; }

utils::HttpRequestCancel RequestCancelScope::joined(utils::HttpRequestCancel cancel) {
    utils::HttpRequestCancel current = t_current;
    join(current, std::move(cancel));
    return current;
}

utils::HttpRequestCancel capture_request_cancel_check() { return t_current; }

ClientProbe::Serving::Serving(ClientProbe& probe) : outer_(t_probe) { t_probe = &probe; }

ClientProbe::Serving::~Serving() { t_probe = outer_; }

ClientProbe* ClientProbe::serving() { return t_probe; }

}  // namespace nimbo
