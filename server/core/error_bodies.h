#pragma once
// The three error shapes routes answer with: Plain, OpenAi and Anthropic.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

// Dispatches on the route's format; OpenAi gets the type "invalid_request_error".
void write_error(httplib::Response& response, ErrorFormat format, const RouteErrorDoc& doc, const std::string& message);

// {"code"?, "error": message}
void write_plain_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message);

// {"error": {"code"?, "message", "type"}}
void write_openai_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message,
                        const std::string& type);

// {"error": {"code"?, "message", "type": by status}, "type": "error"}
void write_anthropic_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message);

// The Anthropic error type of an HTTP status.
std::string anthropic_error_type(int status);

// The Anthropic error body of a backend error (an object with "message", or
// any other JSON, which becomes the message in compact form).
nlohmann::json anthropic_error_from_backend(const nlohmann::json& error, int status);

}  // namespace nimbo
