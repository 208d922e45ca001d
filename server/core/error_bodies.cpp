/*
 * Builds the JSON error answers in the three formats clients expect, and the schemas and short
 * sketches that describe them. The write functions shape a body for their format and all end in
 * send_json, which notes the failure for the request's log record and fills in the response. The
 * schemas are written by hand beside the writers, so a member added to a body must be added to its
 * schema as well. The sketches are derived from the schemas and follow by themselves.
 */
#include "server/core/error_bodies.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/front/request_context.h"

namespace nimbo {

namespace {

// `message` is what the request's log record gives as its failure.
void send_json(httplib::Response& response, int status, const nlohmann::json& body, const std::string& message) {
    note_request_failure(message);
    response.status = status;
    // Invalid UTF-8 in a message must not turn an error answer into a crash.
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// `code` is left out of "required" because write_plain_error adds it only when the route's doc has
// one. "additionalProperties" is false, so a further member in the body would break the schema.
constexpr const char* kPlainReplySchema = R"({
  "type": "object",
  "required": ["error"],
  "additionalProperties": false,
  "properties": {
    "error": {"type": "string", "description": "What went wrong."},
    "code": {"type": "string", "description": "The error's code, where the route documents one."}
  }
})";

// The optional `code` sits inside the "error" object here, next to `message` and `type`, where
// write_openai_error puts it.
constexpr const char* kOpenAiReplySchema = R"({
  "type": "object",
  "required": ["error"],
  "additionalProperties": false,
  "properties": {
    "error": {
      "type": "object",
      "required": ["message", "type"],
      "additionalProperties": false,
      "properties": {
        "message": {"type": "string", "description": "What went wrong."},
        "type": {"type": "string", "description": "Such as `invalid_request_error` or `server_error`."},
        "code": {"type": "string", "description": "The error's code, where the route documents one."}
      }
    }
  }
})";

// The outer `type` is the constant "error", and the inner one names the kind of error. The enum
// has to list every string anthropic_error_type can return.
constexpr const char* kAnthropicReplySchema = R"({
  "type": "object",
  "required": ["type", "error"],
  "additionalProperties": false,
  "properties": {
    "type": {"const": "error"},
    "error": {
      "type": "object",
      "required": ["type", "message"],
      "additionalProperties": false,
      "properties": {
        "type": {"enum": ["invalid_request_error", "authentication_error", "billing_error", "permission_error",
                          "not_found_error", "conflict_error", "request_too_large", "rate_limit_error",
                          "timeout_error", "overloaded_error", "api_error"],
                 "description": "The type of the answer's HTTP status."},
        "message": {"type": "string", "description": "What went wrong."},
        "code": {"type": "string", "description": "The error's code, where the route documents one."}
      }
    }
  }
})";

}  // namespace

// Parses the text anew on each call and returns a value the caller owns. The null at the end is
// reached only by a value outside the enum.
nlohmann::json error_reply_schema(ErrorFormat format) {
    switch (format) {
    case ErrorFormat::Plain:
        return nlohmann::json::parse(kPlainReplySchema);
    case ErrorFormat::OpenAi:
        return nlohmann::json::parse(kOpenAiReplySchema);
    case ErrorFormat::Anthropic:
        return nlohmann::json::parse(kAnthropicReplySchema);
    }
    return nullptr;
}

namespace {

// Lists the required members by name, adding a value only for constants and for objects one level
// down. Plain gives {"error"}, OpenAi gives {"error": {"message", "type"}} and Anthropic gives
// {"type": "error", "error": {"type", "message"}}. Optional members such as `code` never appear.
std::string sketch_members(const nlohmann::json& schema, bool nested) {
    std::string text = "{";
    const char* separator = "";
    // Follows the order of the "required" array, not the sorted order of "properties". at() throws
    // if a required name has no property entry.
    for (const auto& name : schema.at("required")) {
        const nlohmann::json& member = schema.at("properties").at(name.get<std::string>());
        text += separator + name.dump();
        separator = ", ";
        if (member.contains("const")) {
            text += ": " + member["const"].dump();
        } else if (!nested && member.value("type", "") == "object") {
            text += ": " + sketch_members(member, true);
        }
    }
    return text + "}";
}

}  // namespace

std::string error_reply_sketch(ErrorFormat format) { return sketch_members(error_reply_schema(format), false); }

// The OpenAi format gets "invalid_request_error" here whatever doc.status is; a caller that needs
// another type uses write_openai_error directly, as write_kind_error does.
void write_error(httplib::Response& response, ErrorFormat format, const RouteErrorDoc& doc,
                 const std::string& message) {
    switch (format) {
    case ErrorFormat::Plain:
        write_plain_error(response, doc, message);
        break;
    case ErrorFormat::OpenAi:
        write_openai_error(response, doc, message, "invalid_request_error");
        break;
    case ErrorFormat::Anthropic:
        write_anthropic_error(response, doc, message);
        break;
    }
}

void write_plain_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message) {
    nlohmann::json body = {{"error", message}};
    if (!doc.code.empty()) body["code"] = doc.code;
    send_json(response, doc.status, body, message);
}

void write_openai_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message,
                        const std::string& type) {
    nlohmann::json error = {{"message", message}, {"type", type}};
    if (!doc.code.empty()) error["code"] = doc.code;
    send_json(response, doc.status, nlohmann::json{{"error", std::move(error)}}, message);
}

void write_anthropic_error(httplib::Response& response, const RouteErrorDoc& doc, const std::string& message) {
    // The message is wrapped in an object so that it is taken over as it stands; a bare JSON
    // string would be dumped with its quotes. The code is added afterwards because the shared
    // builder does not know it.
    nlohmann::json body = anthropic_error_from_backend(nlohmann::json{{"message", message}}, doc.status);
    if (!doc.code.empty()) body["error"]["code"] = doc.code;
    send_json(response, doc.status, body, message);
}

// The description stays empty, since only the status and code are used for writing an answer.
RouteErrorDoc error_doc_of(ErrorKind kind) { return {http_status(kind), error_code(kind), ""}; }

void write_kind_error(httplib::Response& response, ErrorFormat format, const NimboException& error,
                      const std::string& message) {
    const RouteErrorDoc doc = error_doc_of(error.kind());
    // From 500 up the failure is not the client's request, so the OpenAi type becomes
    // "server_error". A 404 still goes through write_error and keeps "invalid_request_error".
    if (format == ErrorFormat::OpenAi && doc.status >= 500)
        return write_openai_error(response, doc, message, "server_error");
    write_error(response, format, doc, message);
}

// Exact statuses are matched first, and the ranges below catch the rest. So 504 and 529 get their
// own types, while 422 falls to "invalid_request_error" and 500 to "api_error".
std::string anthropic_error_type(int status) {
    switch (status) {
    case 400:
        return "invalid_request_error";
    case 401:
        return "authentication_error";
    case 402:
        return "billing_error";
    case 403:
        return "permission_error";
    case 404:
        return "not_found_error";
    case 409:
        return "conflict_error";
    case 413:
        return "request_too_large";
    case 429:
        return "rate_limit_error";
    case 504:
        return "timeout_error";
    case 529:
        return "overloaded_error";
    default:
        break;
    }
    if (status >= 400 && status <= 499) return "invalid_request_error";
    return "api_error";
}

// Accepts an error of any JSON shape. An object gives its "message", as text or dumped when it is
// not a string, and "backend error" when it has none. Anything else is dumped whole, so the string
// "busy" arrives with its quotes and null as the text null. Only the type comes from `status`;
// setting the HTTP status is left to the caller.
nlohmann::json anthropic_error_from_backend(const nlohmann::json& error, int status) {
    std::string message;
    if (error.is_object()) {
        const auto it = error.find("message");
        if (it == error.end()) {
            message = "backend error";
        } else if (it->is_string()) {
            message = it->get<std::string>();
        } else {
            message = it->dump();
        }
    } else {
        message = error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return nlohmann::json{{"type", "error"}, {"error", {{"type", anthropic_error_type(status)}, {"message", message}}}};
}

}  // namespace nimbo
