#include "server/router/stream_event.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "server/fast_paths.h"
#include "server/utils/json/json_walk.h"

namespace nimbo {

namespace {

EventShape shape_at(char c) {
    if (c == '"') return EventShape::String;
    if (c == '{') return EventShape::Object;
    if (c == '[') return EventShape::Array;
    return EventShape::Other;
}

// One read of one payload. Every step returns false at the first byte the
// grammar refuses; where it stops then does not matter, the event is dropped.
class EventReader : utils::JsonWalk {
public:
    EventReader(std::string_view payload, StreamEvent& event)
        : JsonWalk(payload), begin_(payload.data()), event_(event) {}

    bool document();
    // Reads the payload, all of it one string, as the text of `member`.
    bool lone_string(EventText& member);

private:
    EventShape next_shape() const { return shape_at(next()); }

    bool text_value(EventText& member);
    bool top_member(std::string_view name);
    bool top_delta();
    bool choices();
    bool choice(EventChoice& choice);
    bool delta(EventChoice& choice);
    bool tool_call(EventToolCall& call);
    bool function(EventToolCall& call);
    bool index(EventToolCall& call);

    std::uint32_t at_offset() const { return static_cast<std::uint32_t>(p_ - begin_); }

    const char* begin_;
    StreamEvent& event_;
};

bool EventReader::document() {
    // Nothing is read from anything else, whatever it holds.
    if (!begin_document() || !at('{')) return false;
    if (!object([this](std::string_view name) { return top_member(name); })) return false;
    return end_of_document();
}

bool EventReader::text_value(EventText& member) {
    member = {.shape = next_shape()};
    if (member.shape != EventShape::String) return skip_value();
    member.from = at_offset();
    ++p_;
    const std::size_t offset = event_.text.size();
    if (!string(&event_.text)) return false;
    member.offset = static_cast<std::uint32_t>(offset);
    member.size = static_cast<std::uint32_t>(event_.text.size() - offset);
    member.to = at_offset();
    return true;
}

bool EventReader::lone_string(EventText& member) { return at('"') && text_value(member) && p_ == end_; }

bool EventReader::top_member(std::string_view name) {
    if (name == "object") return text_value(event_.object);
    if (name == "type") return text_value(event_.type);
    if (name == "choices") return choices();
    if (name == "response") return text_value(event_.response);
    if (name == "delta") return top_delta();
    return skip_value();
}

bool EventReader::top_delta() {
    event_.delta_text = {};
    if (next_shape() != EventShape::Object) return text_value(event_.delta);
    event_.delta = {.shape = EventShape::Object};
    return object(
        [this](std::string_view name) { return name == "text" ? text_value(event_.delta_text) : skip_value(); });
}

bool EventReader::choices() {
    event_.choices_shape = next_shape();
    event_.first_choice = static_cast<std::uint32_t>(event_.choices.size());
    event_.choice_count = 0;
    if (event_.choices_shape != EventShape::Array) return skip_value();
    return array([this] {
        event_.choices.emplace_back();
        ++event_.choice_count;
        return choice(event_.choices.back());
    });
}

// No choice is added while one is read, so the reference holds.
bool EventReader::choice(EventChoice& choice) {
    choice.shape = next_shape();
    if (choice.shape != EventShape::Object) return skip_value();
    return object([this, &choice](std::string_view name) {
        if (name == "text") return text_value(choice.text);
        if (name == "delta") return delta(choice);
        return skip_value();
    });
}

bool EventReader::delta(EventChoice& choice) {
    choice.delta = next_shape();
    choice.content = choice.reasoning_content = choice.thinking = {};
    choice.tool_calls = EventShape::Absent;
    choice.first_call = choice.call_count = 0;
    if (choice.delta != EventShape::Object) return skip_value();
    return object([this, &choice](std::string_view name) {
        if (name == "content") return text_value(choice.content);
        if (name == "reasoning_content") return text_value(choice.reasoning_content);
        if (name == "thinking") return text_value(choice.thinking);
        if (name != "tool_calls") return skip_value();
        choice.tool_calls = next_shape();
        choice.first_call = static_cast<std::uint32_t>(event_.calls.size());
        choice.call_count = 0;
        if (choice.tool_calls != EventShape::Array) return skip_value();
        return array([this, &choice] {
            event_.calls.emplace_back();
            ++choice.call_count;
            return tool_call(event_.calls.back());
        });
    });
}

// No call is added while one is read, so the reference holds.
bool EventReader::tool_call(EventToolCall& call) {
    call.shape = next_shape();
    if (call.shape != EventShape::Object) return skip_value();
    return object([this, &call](std::string_view name) {
        if (name == "index") return index(call);
        if (name == "id") return text_value(call.id);
        if (name == "function") return function(call);
        return skip_value();
    });
}

bool EventReader::function(EventToolCall& call) {
    call.function = next_shape();
    call.name = call.arguments = {};
    if (call.function != EventShape::Object) return skip_value();
    return object([this, &call](std::string_view name) {
        if (name == "name") return text_value(call.name);
        if (name == "arguments") return text_value(call.arguments);
        return skip_value();
    });
}

bool EventReader::index(EventToolCall& call) {
    call.index = 0;
    if (!at('-') && (p_ == end_ || *p_ < '0' || *p_ > '9')) return skip_value();
    double value = 0.0;
    if (!number(&value)) return false;
    constexpr double kLow = std::numeric_limits<std::int32_t>::min();
    constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
    call.index = static_cast<std::int32_t>(std::clamp(std::trunc(value), kLow, kHigh));
    return true;
}

template <class Visit>
void for_each_text(StreamEvent& event, Visit&& visit) {
    for (EventText* text : {&event.object, &event.type, &event.response, &event.delta, &event.delta_text}) visit(*text);
    for (EventChoice& choice : event.choices)
        for (EventText* text : {&choice.text, &choice.content, &choice.reasoning_content, &choice.thinking})
            visit(*text);
    for (EventToolCall& call : event.calls)
        for (EventText* text : {&call.id, &call.name, &call.arguments}) visit(*text);
}

// The string most likely to be all that the next event changes: the first
// choice's content, reasoning or text, else a Responses or Ollama text.
EventText* varying_text(StreamEvent& event) {
    if (event.choices_shape == EventShape::Array && event.choice_count > 0) {
        EventChoice& choice = event.choices[event.first_choice];
        if (choice.shape != EventShape::Object) return nullptr;
        if (choice.delta == EventShape::Object)
            for (EventText* text : {&choice.content, &choice.reasoning_content, &choice.thinking})
                if (StreamEvent::is_string(*text)) return text;
        return StreamEvent::is_string(choice.text) ? &choice.text : nullptr;
    }
    if (StreamEvent::is_string(event.delta)) return &event.delta;
    return StreamEvent::is_string(event.response) ? &event.response : nullptr;
}

// Keeps what the next event is compared with: its varying string's text
// moved last, and the bytes around that string.
void keep_frame(std::string_view payload, StreamEvent& event) {
    EventText* varying = varying_text(event);
    event.varying.member = varying;
    if (!varying) return;
    if (varying->offset + varying->size != event.text.size()) {
        const std::string moved = event.text.substr(varying->offset, varying->size);
        event.text.erase(varying->offset, varying->size);
        const EventText was = *varying;
        for_each_text(event, [&was](EventText& text) {
            if (text.offset > was.offset) text.offset -= was.size;
        });
        varying->offset = static_cast<std::uint32_t>(event.text.size());
        event.text += moved;
    }
    event.frame.reserve(payload.size() - (varying->to - varying->from));
    event.frame.assign(payload.substr(0, varying->from));
    event.frame.append(payload.substr(varying->to));
    event.frame_split = varying->from;
}

// The payload read as the last event with its varying string replaced, when
// it is that event's bytes around one string token.
bool read_framed(std::string_view payload, StreamEvent& event) {
    EventText* varying = event.varying.member;
    const std::size_t before = event.frame_split;
    const std::size_t after = event.frame.size() - before;
    if (!varying || payload.size() < event.frame.size() + 2 ||
        std::memcmp(payload.data(), event.frame.data(), before) != 0 ||
        std::memcmp(payload.data() + payload.size() - after, event.frame.data() + before, after) != 0)
        return false;
    event.text.resize(varying->offset);
    return EventReader(payload.substr(before, payload.size() - before - after), event).lone_string(*varying);
}

}  // namespace

bool read_stream_event(std::string_view payload, StreamEvent& event) {
    if (kFastPaths && read_framed(payload, event)) return true;
    event.varying.member = nullptr;
    event.object = event.type = event.response = event.delta = event.delta_text = {};
    event.choices_shape = EventShape::Absent;
    event.first_choice = event.choice_count = 0;
    event.choices.clear();
    event.calls.clear();
    event.text.clear();
    if (!EventReader(payload, event).document()) return false;
    if (kFastPaths) keep_frame(payload, event);
    return true;
}

void for_each_live_text(const StreamEvent& event, const std::function<void(std::string_view)>& visit) {
    const std::string_view kind = event.string(event.object);
    const bool chat = kind == "chat.completion.chunk";
    if (chat || kind == "text_completion") {
        if (event.choices_shape != EventShape::Array) return;
        for (const EventChoice& choice : event.read_choices()) {
            if (choice.shape != EventShape::Object) continue;
            if (!chat) {
                if (StreamEvent::is_string(choice.text)) visit(event.string(choice.text));
                continue;
            }
            if (choice.delta != EventShape::Object) continue;
            for (const EventText* text : {&choice.content, &choice.reasoning_content, &choice.thinking})
                if (StreamEvent::is_string(*text)) visit(event.string(*text));
            if (choice.tool_calls != EventShape::Array) continue;
            for (const EventToolCall& call : event.tool_calls(choice))
                if (call.shape == EventShape::Object && call.function == EventShape::Object &&
                    StreamEvent::is_string(call.arguments))
                    visit(event.string(call.arguments));
        }
        return;
    }
    if (!StreamEvent::is_string(event.type)) return;
    const std::string_view type = event.string(event.type);
    if (type == "response.output_text.delta" || type == "response.reasoning_text.delta" ||
        type == "response.function_call_arguments.delta") {
        if (StreamEvent::is_string(event.delta)) visit(event.string(event.delta));
    }
}

}  // namespace nimbo
