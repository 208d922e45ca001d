#include "server/router/stream_event.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "server/utils/json_walk.h"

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
    EventReader(std::string_view payload, StreamEvent& event) : JsonWalk(payload), event_(event) {}

    bool document();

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
    ++p_;
    const std::size_t offset = event_.text.size();
    if (!string(&event_.text)) return false;
    member.offset = static_cast<std::uint32_t>(offset);
    member.size = static_cast<std::uint32_t>(event_.text.size() - offset);
    return true;
}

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

}  // namespace

bool read_stream_event(std::string_view payload, StreamEvent& event) {
    event.object = event.type = event.response = event.delta = event.delta_text = {};
    event.choices_shape = EventShape::Absent;
    event.first_choice = event.choice_count = 0;
    event.choices.clear();
    event.calls.clear();
    event.text.clear();
    return EventReader(payload, event).document();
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
