#pragma once
// The chat tool's reading of a streamed chat: a sink for the router's chat
// stream that reads the OpenAI-style chunks as they arrive and gives the
// answer a non-streamed chat gives for the same output, as far as the tool
// reads it: the first choice's content, reasoning and finish reason, or the
// stream's error.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/services/gateway_conversion/sse_lines.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace nimbo {

class ChatStreamAnswer {
public:
    ChatStreamAnswer();
    ~ChatStreamAnswer();
    ChatStreamAnswer(const ChatStreamAnswer&) = delete;
    ChatStreamAnswer& operator=(const ChatStreamAnswer&) = delete;

    // Takes the stream's bytes in pieces of any size; never refuses them.
    httplib::DataSink& sink() { return *sink_; }

    // {"error": E} with the first non-null "error" E of an event; otherwise
    // {"choices": [{"message": M, "finish_reason": F}]}, read from the first
    // choice of each chunk: M's "content" the concatenated content deltas and
    // "reasoning_content" the reasoning deltas, when there are any; F the last
    // finish reason that was a non-empty string, absent when none was.
    // Comments, "[DONE]" and payloads that are no JSON object are passed over.
    nlohmann::json answer() const;

private:
    void read_line(std::string_view line);
    void read_chunk(const nlohmann::json& chunk);

    std::unique_ptr<httplib::DataSink> sink_;
    SseLineSplitter lines_;
    nlohmann::json error_;
    std::string content_;
    std::string reasoning_;
    std::string finish_reason_;
};

}  // namespace nimbo
