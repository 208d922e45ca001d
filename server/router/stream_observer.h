#pragma once
// The observer a streamed text operation puts between the backend's relay and
// the client: a tee sink that hands every byte to the client first and then
// parses the server-sent events on the side, collecting what the request's
// span needs (output, reasoning, tool calls) and counting the generated text
// into the stream's live-rate window. It never alters or fails the stream.
// One stream's observer is used on the relay's thread only.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/backends/streaming_proxy.h"
#include "server/router/router_stats.h"
#include "server/router/stream_event.h"
#include "server/telemetry/tool_call.h"
#include "server/utils/http/sse_lines.h"

namespace httplib {
class DataSink;
}  // namespace httplib

namespace nimbo {

enum class TextStreamKind { Chat, Completion, Responses };

struct StreamObserverSettings {
    bool hide_outputs = false;   // no output text and no tool calls are kept
    bool hide_thinking = false;  // chat: no reasoning text is kept
};

class StreamObserver final : public StreamLineReader {
public:
    // `tracker` must outlive the observer's use.
    StreamObserver(TextStreamKind kind, StreamObserverSettings settings, LiveStreamTracker& tracker);

    // Relayed bytes: each complete line (LF, CR LF or a lone CR; a final CR
    // waits for the next bytes) goes to handle_line, the tail waits.
    void feed(const char* data, std::size_t length);
    // One line of the "data" field ("data: " or "data:", utils::sse_data_value):
    // counted for the live rate, then accumulated by the stream's kind. Other
    // lines, "[DONE]" payloads and unparsable ones are skipped.
    void handle_line(std::string_view line);
    // The same, its text counted at `arrival_ns` (steady clock): a relay's line.
    void line(std::string_view text, std::int64_t arrival_ns) override;
    void rest(std::string_view bytes) override { feed(bytes.data(), bytes.size()); }

    const std::string& output() const { return output_; }
    const std::string& reasoning() const { return reasoning_; }
    // The output with the reasoning in front as "<think>" block, for the span.
    std::string span_output() const;
    // The streamed tool calls in ascending index order.
    std::vector<telemetry::ToolCall> tool_calls() const;

private:
    void accumulate();
    void accumulate_chat();
    void accumulate_tool_calls(const EventChoice& choice);
    void accumulate_responses();
    // The first element of "choices" when it is a non-empty array.
    const EventChoice* first_choice() const;
    void append(const EventText& member, std::string& to) const;

    TextStreamKind kind_;
    StreamObserverSettings settings_;
    LiveStreamTracker& tracker_;
    utils::SseLines lines_;
    StreamEvent event_;  // the event being read, its buffers kept for the next
    std::string output_;
    std::string reasoning_;
    std::map<int, telemetry::ToolCall> tool_calls_;
};

// A DataSink that writes to `client` first and then feeds the observer; the
// client's result is what the relay sees. An event-stream relay handed its
// tee() and writing to it passes its bytes and lines on itself (SinkTee).
class StreamTee {
public:
    StreamTee(httplib::DataSink& client, std::shared_ptr<StreamObserver> observer);
    ~StreamTee();
    StreamTee(const StreamTee&) = delete;
    StreamTee& operator=(const StreamTee&) = delete;

    httplib::DataSink& sink() { return *sink_; }
    const SinkTee& tee() const { return *tee_; }

private:
    std::unique_ptr<httplib::DataSink> sink_;
    std::unique_ptr<SinkTee> tee_;
};

}  // namespace nimbo
