#include "server/utils/http/client_probe.h"

namespace nimbo {

namespace {

// Library-callback hand-off, set only by a Serving scope: cpp-httplib hands a route's handler only the
// request and the response, so the front's connection reaches the request's call record through it.
thread_local ClientProbe* t_probe = nullptr;

}  // namespace

ClientProbe::Serving::Serving(ClientProbe& probe) : outer_(t_probe) { t_probe = &probe; }

ClientProbe::Serving::~Serving() { t_probe = outer_; }

ClientProbe* ClientProbe::serving() { return t_probe; }

}  // namespace nimbo
