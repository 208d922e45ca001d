#pragma once
// An OpenAI-style chat completion answer as an Anthropic message, and the
// pieces the streamed conversion shares with it: the stop reason and the HTTP
// status of a backend error object.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "server/services/gateway_conversion/conversion_warnings.h"

namespace nimbo {

// The message object ("id", "type", "role", "model", "content",
// "stop_reason", "stop_sequence" null, "usage", and "warnings" when there
// are any) of an answer that carries no "error". Only the first choice is
// read; missing parts give an empty text block, "end_turn" and zero usage.
// model is the name the client's request resolved to. Warnings raised here
// go into this answer's copy of the list only.
nlohmann::json chat_completion_to_anthropic(const nlohmann::json& answer, const std::string& model,
                                            ConversionWarnings warnings);

// The "input" object of a tool_use block from one OpenAI tool call: parsed
// arguments, or an object wrapping what is not an object as "_value" (JSON
// of another kind) or "_raw" (text that does not parse), with a warning.
nlohmann::json parse_tool_arguments(const nlohmann::json& tool_call, ConversionWarnings& warnings);

// "max_tokens" for a finish_reason of "length", "tool_use" for
// "tool_calls", else "end_turn" (also when the member is missing).
std::string anthropic_stop_reason(const nlohmann::json& choice);

// The stop sequence llama-server stopped on, from the "__verbose" record a
// request with "verbose" gets on its answer (or its stream's last chunk);
// nothing when it stopped for another reason or sent no such record.
std::optional<std::string> matched_stop_sequence(const nlohmann::json& answer);

// The HTTP status of a backend error object: its own status field, that of
// its "details", else by its "type" (400 for request errors, 404 for
// "model_not_loaded"), else 500; 500 for anything but an object.
int anthropic_status_for_backend_error(const nlohmann::json& error);

// The first of "status_code" and "code" that holds an integer from 400 to
// 599; 0 when neither does.
int error_status_field(const nlohmann::json& object);

}  // namespace nimbo
