#pragma once
// Dispatches one request through a RouteRegistry in process: the target's
// query string becomes the request's parameters, and a target no route
// answers fails the test.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "server/core/route_registry.h"

namespace nimbo::testing {

inline httplib::Response dispatch_route(RouteRegistry& registry, const std::string& method, const std::string& target,
                                        const std::string& body = "") {
    httplib::Request request;
    request.method = method;
    const size_t query = target.find('?');
    request.path = target.substr(0, query);
    if (query != std::string::npos) httplib::detail::parse_query_text(target.substr(query + 1), request.params);
    request.body = body;
    httplib::Response response;
    EXPECT_TRUE(registry.dispatch(request, response)) << method << " " << target;
    return response;
}

}  // namespace nimbo::testing
