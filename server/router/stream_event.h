#pragma once
// One streamed event (the payload of a "data: " line of a chat, completion or
// Responses stream) as the stream observer and the live rate read it: the few
// members they use, read by one walk over the event's bytes. A member nobody
// reads is checked and passed over without being decoded or built, so the
// common event costs one scan of its bytes and a copy of its generated text.
// The event reads exactly as a whole parse with nlohmann's parser would give
// those members: a text that parser refuses (broken UTF-8, a lone surrogate
// escape, a number beyond a double's range, anything after the value but
// white space or a NUL byte) reads as nothing, and of a repeated member only
// the last one counts.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

// What a member of an event was given as.
enum class EventShape : std::uint8_t { Absent, String, Object, Array, Other };

// A member read when it is a string: its shape, where its decoded text lies
// in StreamEvent::text, and where its string lay in the event, from its
// opening quote to past its closing one.
struct EventText {
    EventShape shape = EventShape::Absent;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
};

// One element of a chat delta's "tool_calls".
struct EventToolCall {
    EventShape shape = EventShape::Absent;
    // "index" as a token count reads a number (utils::json_count): truncated,
    // clamped to 32 bits; 0 when it is absent or no number.
    std::int32_t index = 0;
    EventText id;
    EventShape function = EventShape::Absent;
    EventText name;       // "function"."name"
    EventText arguments;  // "function"."arguments"
};

// One element of "choices".
struct EventChoice {
    EventShape shape = EventShape::Absent;
    EventText text;
    EventShape delta = EventShape::Absent;
    EventText content;  // "delta"."content", as the three below
    EventText reasoning_content;
    EventText thinking;
    EventShape tool_calls = EventShape::Absent;
    std::uint32_t first_call = 0;  // the delta's tool calls in StreamEvent::calls
    std::uint32_t call_count = 0;
};

// A member of the event that holds it. A copy or a move of the event starts
// without one: it would name a member of the other event.
struct VaryingText {
    EventText* member = nullptr;
    VaryingText() = default;
    VaryingText(const VaryingText&) noexcept {}
    VaryingText& operator=(const VaryingText&) noexcept {
        member = nullptr;
        return *this;
    }
};

// The members read of one event. Kept from event to event, its buffers are
// reused, so reading the common event allocates nothing.
struct StreamEvent {
    EventText object;
    EventText type;
    EventText response;
    EventText delta;       // a string, or an object
    EventText delta_text;  // "delta"."text" of an object delta
    EventShape choices_shape = EventShape::Absent;
    std::uint32_t first_choice = 0;  // "choices" in `choices`
    std::uint32_t choice_count = 0;
    std::vector<EventChoice> choices;  // may hold replaced members' elements before first_choice
    std::vector<EventToolCall> calls;
    std::string text;  // the decoded strings

    // The events of one stream mostly differ in one string alone, their
    // generated text. Of the last event read whole: that string's member
    // (null: none), its text last in `text`, and the event's bytes before and
    // after it. An event of the same bytes around one string token reads as
    // that event with this string's text: a string token in place of another
    // leaves the rest of the grammar as it was.
    VaryingText varying;
    std::string frame;  // the bytes before the string, then those after it
    std::uint32_t frame_split = 0;

    std::span<const EventChoice> read_choices() const { return {choices.data() + first_choice, choice_count}; }
    std::span<const EventToolCall> tool_calls(const EventChoice& choice) const {
        return {calls.data() + choice.first_call, choice.call_count};
    }
    // The member's text; empty unless it is a string.
    std::string_view string(const EventText& member) const {
        if (member.shape != EventShape::String) return {};
        return std::string_view(text).substr(member.offset, member.size);
    }
    static bool is_string(const EventText& member) { return member.shape == EventShape::String; }
};

// Reads one payload into event; false, with nothing to read, unless it is a
// JSON object.
bool read_stream_event(std::string_view payload, StreamEvent& event);

// Hands over, in order, each generated text of the event the live rate
// counts: of a "chat.completion.chunk" every choice's content, reasoning
// ("reasoning_content", "thinking") and tool arguments; of a "text_completion"
// every choice's text; else the "delta" of a Responses text, reasoning or
// tool-arguments delta.
void for_each_live_text(const StreamEvent& event, const std::function<void(std::string_view)>& visit);

}  // namespace nimbo
