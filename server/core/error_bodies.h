#pragma once
// The three error shapes routes answer with: Plain, OpenAi and Anthropic,
// and the one description of each (error_reply_schema).

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_spec.h"
#include "server/service_errors.h"

namespace httplib {
struct Response;
}  // namespace httplib

namespace nimbo {

// The JSON Schema of the error bodies the writers below emit in the format:
// Plain {"error": message, "code"?}; OpenAi {"error": {"message", "type",
// "code"?}}; Anthropic {"type": "error", "error": {"type", "message", "code"?}},
// its "type" one anthropic_error_type gives. No other members.
nlohmann::json error_reply_schema(ErrorFormat format);

// The schema's required members in short, as route descriptions name the
// shape: a constant as `"key": value`, an object as `"key": {"member", ...}`,
// anything else as `"key"`; the Anthropic one reads
// {"type": "error", "error": {"type", "message"}}.
std::string error_reply_sketch(ErrorFormat format);

// Dispatches on the route's format; OpenAi gets the type "invalid_request_error".
void write_error(httplib::Response& response, ErrorFormat format, const RouteErrorDoc& doc, const std::string& message);

// {"code"?, "error": message}
void write_plain_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message);

// {"error": {"code"?, "message", "type"}}
void write_openai_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message,
                        const std::string& type);

// {"error": {"code"?, "message", "type": by status}, "type": "error"}
void write_anthropic_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message);

// The record of a kind's answer: its status and its code ("" for a kind whose bodies carry none).
RouteErrorDoc error_doc_of(ErrorKind kind);

// The answer to a failure of a kind, in the format: write_error with the
// kind's record and the message; the OpenAI shape's "type" is
// "invalid_request_error" below status 500 and "server_error" from it.
void write_kind_error(httplib::Response& response, ErrorFormat format, const NimboException& error,
                      const std::string& message);

// The Anthropic error type of an HTTP status.
std::string anthropic_error_type(int status);

// The Anthropic error body of a backend error (an object with "message", or
// any other JSON, which becomes the message in compact form).
nlohmann::json anthropic_error_from_backend(const nlohmann::json& error, int status);

}  // namespace nimbo
