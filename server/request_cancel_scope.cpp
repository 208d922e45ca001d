/*
 * Keeps one cancellation record per thread; a scope sets the old record aside and its destructor
 * restores it, so nested scopes must close in reverse order.
 */
#include "server/request_cancel_scope.h"

#include <utility>

namespace nimbo {

namespace {

thread_local utils::HttpRequestCancel t_current;

}  // namespace

RequestCancelScope::RequestCancelScope(utils::HttpRequestCancel cancel) : saved_(std::move(t_current)) {
    t_current = std::move(cancel);
}

RequestCancelScope::~RequestCancelScope() { t_current = std::move(saved_); }

const utils::HttpRequestCancel& RequestCancelScope::current() { return t_current; }

// Returns a copy, which the caller can keep after the scope closes.
utils::HttpRequestCancel capture_request_cancel_check() { return t_current; }

}  // namespace nimbo
