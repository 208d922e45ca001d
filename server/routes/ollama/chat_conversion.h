#pragma once
// The Ollama chat wire format and the OpenAI chat-completions format, each way:
// the request a backend runs, the whole answer, one streamed line per chunk
// and a stream's last line. Pure functions of their JSON, apart from the
// model-name resolution of the request.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbo {

struct ServerContext;

// The OpenAI chat request of an Ollama chat body: "model" resolved (":latest"
// dropped when it names nothing), "messages" with images as image_url parts
// and tool results tied to the id of the call that named their tool, the
// sampling options, "tools", "response_format" for "format" ("json" or a schema),
// "enable_thinking" from "think", and "stream": false. A message that is not
// an object, or a "content", "role" or image of another JSON type than text,
// throws the JSON library's type error.
nlohmann::json ollama_chat_to_openai(const ServerContext* ctx, const nlohmann::json& body);

// The Ollama answer of a whole OpenAI answer: the first choice's message,
// "done_reason" (its finish reason, "stop" when none), "done": true, and the
// counts and nanosecond durations of "usage" and llama.cpp's "timings" when
// the answer has them.
nlohmann::json openai_to_ollama_chat(const nlohmann::json& answer, const std::string& model);

// One streamed line of one OpenAI chunk: "done": false unless the first
// choice carries a finish reason; a chunk without choices gives only
// "created_at", "done" and "model".
nlohmann::json openai_chunk_to_ollama_chat_line(const nlohmann::json& chunk, const std::string& model);

// The last line of a stream, with the token counts of the stream's usage.
nlohmann::json ollama_chat_final_line(const std::string& model, std::int32_t prompt_tokens,
                                      std::int32_t completion_tokens);

// Ollama tool calls to OpenAI ones: "type" "function" when it is missing or
// not text, object "arguments" as compact JSON text. Anything but an array
// comes back unchanged.
nlohmann::json ollama_tool_calls_to_openai(nlohmann::json calls);

// OpenAI tool calls to Ollama ones: text "arguments" parsed, {} when they do
// not parse. Anything but an array comes back unchanged.
nlohmann::json openai_tool_calls_to_ollama(nlohmann::json calls);

}  // namespace nimbo
