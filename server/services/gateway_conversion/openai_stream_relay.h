#pragma once
// A backend's OpenAI-style event stream relayed as one JSON line per chunk
// (the Ollama streaming format): each chunk mapped as it arrives, a final
// line from the last usage seen, or one error line in place of the rest.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/core/route_decision.h"

namespace nimbo {

// Maps one parsed chunk (any JSON value, usage-only chunks included) to the
// line to send; null sends none.
using ChunkMapper = std::function<nlohmann::json(const nlohmann::json& chunk)>;
// The last line from the prompt and completion token counts (0 when the
// backend sent none).
using FinalLineMaker = std::function<nlohmann::json(std::int32_t prompt_tokens, std::int32_t completion_tokens)>;

// Runs backend_stream with the body and a sink of its own that writes the
// mapped lines to client and ends client when the backend's stream ends. A
// chunk with a non-null "error" becomes the line {"error": message} and
// nothing follows it, not even the final line. An unusable chunk is logged
// and skipped. Whatever backend_stream throws reaches the caller.
void relay_openai_stream(const std::string& body, httplib::DataSink& client, const ChunkMapper& map_chunk,
                         const FinalLineMaker& final_line, const StreamProducer& backend_stream, CallRecord& call);

// Runs backend_stream with the body and `sink`, a converter's, which writes
// `client` whole events or lines only, telling the relays that feed it to ask
// the client whether it is still there with `probe`, in the client's format
// (CallRecord::converted): a comment they would write to `sink` is converted away.
void run_converted_stream(const std::string& body, httplib::DataSink& sink, httplib::DataSink& client,
                          std::string_view probe, const StreamProducer& backend_stream, CallRecord& call);

// The backend request of a converted stream: "stream" true, and the backend
// asked for its usage chunk (OpenAI's "stream_options"."include_usage"), so
// that the converted stream reports real token counts.
nlohmann::json stream_request_with_usage(nlohmann::json request);

// The text of a backend's "error" member: for an input longer than the
// model's context, our own sentence with the token counts; else the member
// itself when it is non-empty text, else its non-empty "message" text, else
// "backend error".
std::string backend_stream_error_message(const nlohmann::json& error);

}  // namespace nimbo
