#include "server/router/stream_observer.h"

#include <httplib.h>

#include <optional>
#include <string_view>
#include <vector>

#include "server/router/router_span_usage.h"

namespace nimbo {

StreamObserver::StreamObserver(TextStreamKind kind, StreamObserverSettings settings, LiveStreamTracker& tracker)
    : kind_(kind), settings_(settings), tracker_(tracker) {}

void StreamObserver::feed(const char* data, std::size_t length) {
    lines_.feed(std::string_view(data, length), [this](std::string_view line) { handle_line(line); });
}

void StreamObserver::handle_line(std::string_view line) {
    if (utils::sse_data_value(line)) this->line(line, steady_now_ns());
}

void StreamObserver::line(std::string_view line, std::int64_t arrival_ns) {
    const std::optional<std::string_view> payload = utils::sse_data_value(line);
    // Only the end marker is skipped: generated text may well contain "[DONE]".
    if (!payload || *payload == "[DONE]") return;
    try {
        if (!read_stream_event(*payload, event_)) return;
        for_each_live_text(event_, [this, arrival_ns](std::string_view text) { tracker_.add_text(text, arrival_ns); });
        accumulate();
    } catch (const std::exception&) {
        // An event that cannot be kept costs the telemetry, never the stream.
    }
}

const EventChoice* StreamObserver::first_choice() const {
    if (event_.choices_shape != EventShape::Array || event_.choice_count == 0) return nullptr;
    return &event_.read_choices().front();
}

void StreamObserver::append(const EventText& member, std::string& to) const { to += event_.string(member); }

void StreamObserver::accumulate() {
    switch (kind_) {
    case TextStreamKind::Chat:
        accumulate_chat();
        break;
    case TextStreamKind::Completion:
        if (const EventChoice* choice = first_choice();
            choice && choice->shape == EventShape::Object && !settings_.hide_outputs)
            append(choice->text, output_);
        break;
    case TextStreamKind::Responses:
        if (!settings_.hide_outputs) accumulate_responses();
        break;
    }
}

void StreamObserver::accumulate_chat() {
    const EventChoice* choice = first_choice();
    if (!choice || choice->shape != EventShape::Object || choice->delta != EventShape::Object) return;
    if (!settings_.hide_thinking)
        append(StreamEvent::is_string(choice->reasoning_content) ? choice->reasoning_content : choice->thinking,
               reasoning_);
    if (settings_.hide_outputs) return;
    append(choice->content, output_);
    if (choice->tool_calls == EventShape::Array) accumulate_tool_calls(*choice);
}

// A call that is no object still takes its place at index 0.
void StreamObserver::accumulate_tool_calls(const EventChoice& choice) {
    for (const EventToolCall& element : event_.tool_calls(choice)) {
        telemetry::ToolCall& call = tool_calls_[element.index];
        if (StreamEvent::is_string(element.id)) call.id = event_.string(element.id);
        if (element.function == EventShape::Object) {
            append(element.name, call.name);
            append(element.arguments, call.arguments);
        }
    }
}

// The text of an OpenAI, Ollama or Responses style event.
void StreamObserver::accumulate_responses() {
    if (const EventChoice* choice = first_choice();
        choice && choice->shape == EventShape::Object && choice->delta == EventShape::Object)
        append(choice->content, output_);
    append(event_.response, output_);
    if (event_.delta.shape == EventShape::Absent) return;
    if (event_.type.shape != EventShape::Absent && event_.string(event_.type) != "response.output_text.delta") return;
    append(event_.delta.shape == EventShape::Object ? event_.delta_text : event_.delta, output_);
}

std::string StreamObserver::span_output() const { return with_reasoning(reasoning_, output_); }

std::vector<telemetry::ToolCall> StreamObserver::tool_calls() const {
    std::vector<telemetry::ToolCall> calls;
    calls.reserve(tool_calls_.size());
    for (const auto& [index, call] : tool_calls_) calls.push_back(call);
    return calls;
}

StreamTee::StreamTee(httplib::DataSink& client, std::shared_ptr<StreamObserver> observer)
    : sink_(std::make_unique<httplib::DataSink>()) {
    sink_->write = [&client, observer](const char* data, std::size_t length) {
        const bool written = client.write ? client.write(data, length) : false;
        observer->feed(data, length);
        return written;
    };
    sink_->is_writable = [&client] { return client.is_writable ? client.is_writable() : true; };
    sink_->done = [&client] {
        if (client.done) client.done();
    };
    tee_ = std::make_unique<SinkTee>(*sink_, client, *observer);
}

StreamTee::~StreamTee() = default;

}  // namespace nimbo
