/*
 * Checks that reading a stream event without building a document gives what nlohmann::json gives
 * when it parses the event whole. read_alike parses an event once and passes both the raw text and
 * the parsed value to three BothReadings, one per stream kind, which return a pair of Readings to
 * compare field by field. The observer, the reused event and the reference's tool calls live on
 * from one event to the next, so the order of the events in a list is part of what is tested. The
 * last test bypasses this and calls read_stream_event directly, to check copies and moves.
 */
#include "server/router/stream_event.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/router/router_stats.h"
#include "server/router/stream_observer.h"
#include "server/utils/json/json_count.h"
#include "tests/support/damaged_json.h"
#include "tests/support/random_json.h"

using nimbo::LiveStreams;
using nimbo::LiveStreamTracker;
using nimbo::StreamObserver;
using nimbo::TextStreamKind;
using nimbo::telemetry::ToolCall;
using nlohmann::json;

namespace {

// What one event gives the live rate (its counted texts) and the observer.
struct Reading {
    // Compared as an ordered list, so the texts must come in the same order on both sides and an
    // empty string counts as an entry.
    std::vector<std::string> live;
    std::string output;  // what the event added
    std::string reasoning;
    std::vector<std::string> calls;  // "id name arguments" of the calls so far, ascending index
    std::vector<int> indexes;        // of the event's tool calls (first choice)
};

// The whole-document reading the events were read with before, kept as the
// reference: the parsed event, then the live count's and the observer's rules.
namespace reference {

// A missing member and a value that is no object both give nullptr, so callers can pass array
// elements such as "x" or null unchecked. The pointer leads into the parsed document and is good
// only while that document lives. For a repeated name it finds the last value, because that is the
// one the parser keeps.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Anything but a string, null included, leaves `to` as it was.
void append_string(const json& object, const char* name, std::string& to) {
    if (const json* value = member(object, name); value && value->is_string())
        to += value->get_ref<const std::string&>();
}

// The first element is returned whatever its type. With "choices":["x",{"delta":...}] that is the
// string "x", in which member() then finds nothing; the second choice is not used in its place.
const json* first_choice(const json& chunk) {
    const json* choices = member(chunk, "choices");
    return choices && choices->is_array() && !choices->empty() ? &choices->front() : nullptr;
}

// An empty string is pushed too, whereas append_string leaves no trace of one. This keeps the
// number of counted texts comparable, not just their characters.
void count_string(std::vector<std::string>& live, const json& object, const char* name) {
    if (const json* text = member(object, name); text && text->is_string()) live.push_back(text->get<std::string>());
}

// Walks the whole list of choices, while chat() and text_delta() look at the first only. For
// kToolCalls it yields four texts: "r", then the two argument pieces {"a": and [1], then "second"
// from the other choice. The chat reading of the same event gets the reasoning "r" and no output.
void live_texts(const json& chunk, std::vector<std::string>& live) {
    if (!chunk.is_object()) return;
    const json* object = member(chunk, "object");
    // An "object" that is no string counts as absent, so the event can still be recognised by its
    // "type": {"object":7,"type":"response.output_text.delta","delta":"d",...} gives the text "d".
    const std::string kind = object && object->is_string() ? object->get<std::string>() : std::string();
    if (kind == "chat.completion.chunk" || kind == "text_completion") {
        const json* choices = member(chunk, "choices");
        if (!choices || !choices->is_array()) return;
        for (const json& choice : *choices) {
            if (!choice.is_object()) continue;
            if (kind == "text_completion") {
                count_string(live, choice, "text");
                continue;
            }
            const json* delta = member(choice, "delta");
            if (!delta || !delta->is_object()) continue;
            // The order is that of this list, not of the members in the event. If several of the
            // three are strings, they are counted separately; chat() instead picks one of the two
            // reasoning members.
            for (const char* name : {"content", "reasoning_content", "thinking"}) count_string(live, *delta, name);
            const json* calls = member(*delta, "tool_calls");
            if (!calls || !calls->is_array()) continue;
            for (const json& call : *calls)
                if (const json* function = member(call, "function"); function && function->is_object())
                    count_string(live, *function, "arguments");
        }
        // Once "object" names one of these two kinds, a top-level "type" and "delta" are ignored,
        // even if the choices held no text.
        return;
    }
    const json* type = member(chunk, "type");
    if (!type || !type->is_string()) return;
    const std::string& name = type->get_ref<const std::string&>();
    // The delta must itself be a string here.
    // {"type":"response.output_text.delta","delta":{"text":"obj"}} counts nothing for the live
    // rate, though text_delta() takes "obj" as output.
    if (name == "response.output_text.delta" || name == "response.reasoning_text.delta" ||
        name == "response.function_call_arguments.delta")
        count_string(live, chunk, "delta");
}

// The three places are not alternatives: what is found is appended in the order choices,
// "response", "delta". {"delta":{"text":"t"},"response":"ollama"} therefore gives "ollamat",
// whatever the order of the members.
void text_delta(const json& chunk, std::string& text) {
    if (!chunk.is_object()) return;
    if (const json* choices = member(chunk, "choices"); choices && choices->is_array() && !choices->empty()) {
        const json& first = choices->front();
        if (const json* delta = member(first, "delta"); delta && delta->is_object())
            if (const json* content = member(*delta, "content"); content && content->is_string())
                text += content->get_ref<const std::string&>();
    }
    if (const json* response = member(chunk, "response"); response && response->is_string())
        text += response->get_ref<const std::string&>();
    const json* delta = member(chunk, "delta");
    if (!delta) return;
    // No "type" at all lets the delta through, but a present one must match exactly.
    // {"type":7,"delta":"d"} adds nothing, since the number 7 compares unequal to the string.
    if (const json* type = member(chunk, "type"); type && *type != "response.output_text.delta") return;
    if (delta->is_string()) {
        text += delta->get_ref<const std::string&>();
    } else if (delta->is_object()) {
        append_string(*delta, "text", text);
    }
}

// Text goes into `reading`, which the caller empties after the event, but `calls` gathers over the
// whole stream, because a tool call arrives in pieces spread over several events.
void chat(const json& chunk, Reading& reading, std::map<int, ToolCall>& calls) {
    const json* choice = first_choice(chunk);
    const json* delta = choice ? member(*choice, "delta") : nullptr;
    if (!delta) return;
    const json* reasoning = member(*delta, "reasoning_content");
    // "thinking" is the fallback when "reasoning_content" is missing or no string:
    // "reasoning_content":1,"thinking":"t" gives "t". An empty "reasoning_content" is still a
    // string and wins, so the fallback is not read then.
    if (!reasoning || !reasoning->is_string()) reasoning = member(*delta, "thinking");
    if (reasoning && reasoning->is_string()) reading.reasoning += reasoning->get_ref<const std::string&>();
    append_string(*delta, "content", reading.output);
    const json* elements = member(*delta, "tool_calls");
    if (!elements || !elements->is_array()) return;
    for (const json& element : *elements) {
        const json* index = member(element, "index");
        // An index that is missing or no number means call 0, while a number json_count gives no
        // value for drops the element. In
        // {"index":5,"function":{"name":"n"},"function":"f","index":"2"} the later members win, so
        // the index is the string "2" and the element goes to call 0 without a name.
        const auto number = index && index->is_number() ? nimbo::utils::json_count(*index) : std::optional<int>(0);
        if (!number) continue;
        // The lookup creates the call if it is new, so even a bare "x" in the array makes an empty
        // call 0 appear in the result. The map's key order gives the ascending index order in
        // which the calls are listed.
        ToolCall& call = calls[*number];
        // A later id replaces the earlier one, while name and arguments below are appended. Pieces
        // {"a": and 1} of the same index join to {"a":1}.
        if (const json* id = member(element, "id"); id && id->is_string()) call.id = id->get<std::string>();
        if (const json* function = member(element, "function"); function && function->is_object()) {
            append_string(*function, "name", call.name);
            append_string(*function, "arguments", call.arguments);
        }
    }
}

// Unlike chat(), this keeps nothing between events and lists an entry per element, in array order
// and with repeats. An element that is no object counts as index 0.
std::vector<int> indexes(const json& chunk) {
    std::vector<int> found;
    const json* choice = first_choice(chunk);
    const json* delta = choice ? member(*choice, "delta") : nullptr;
    const json* elements = delta ? member(*delta, "tool_calls") : nullptr;
    if (!elements || !elements->is_array()) return found;
    for (const json& element : *elements) {
        const json* index = member(element, "index");
        found.push_back(index && index->is_number() ? *nimbo::utils::json_count(*index) : 0);
    }
    return found;
}

}  // namespace reference

std::string describe(const ToolCall& call) { return call.id + " " + call.name + " " + call.arguments; }

// Reads a run of events both ways, in one observer and one reference state
// each, so a value left over from an earlier event shows too.
class BothReadings {
public:
    explicit BothReadings(TextStreamKind kind) : kind_(kind), tracker_(table_), observer_(kind, {}, tracker_) {}

    // The readings of one more event (its texts, and the calls so far): the new one, then the reference.
    // `chunk` is the payload parsed whole, discarded when the parser refused it.
    std::pair<Reading, Reading> read(std::string_view payload, const json& chunk) {
        Reading now;
        // A refused event leaves `live` and `indexes` empty, as a discarded chunk does on the
        // reference side. A disagreement about whether the event is valid thus shows as soon as it
        // holds a text or a tool call.
        if (nimbo::read_stream_event(payload, event_)) {
            // The texts are copied into strings, because the views are tied to event_, which the
            // next event overwrites.
            nimbo::for_each_live_text(event_, [&](std::string_view text) { now.live.emplace_back(text); });
            // The shapes are checked before the contents are used: front() needs at least one
            // choice, and a first choice that is no object, or whose delta or tool_calls has
            // another type, leaves `indexes` empty as the reference does.
            if (event_.choices_shape == nimbo::EventShape::Array && event_.choice_count > 0) {
                const nimbo::EventChoice& first = event_.read_choices().front();
                if (first.shape == nimbo::EventShape::Object && first.delta == nimbo::EventShape::Object &&
                    first.tool_calls == nimbo::EventShape::Array)
                    for (const nimbo::EventToolCall& call : event_.tool_calls(first)) now.indexes.push_back(call.index);
            }
        }
        // The observer gets the line even when the direct read above refused the payload, so its
        // own handling of bad events is compared too. The string is built from the view's length
        // and so keeps zero bytes inside the payload.
        observer_.handle_line("data: " + std::string(payload));
        // The observer's text grows over the stream, so the part already seen is cut off: after
        // "ab" with output_seen_ at 2, a total of "abc" gives "c". The seen lengths may be updated
        // only after both cuts. substr throws if the text ever became shorter than that.
        now.output = observer_.output().substr(output_seen_);
        now.reasoning = observer_.reasoning().substr(reasoning_seen_);
        output_seen_ = observer_.output().size();
        reasoning_seen_ = observer_.reasoning().size();
        for (const ToolCall& call : observer_.tool_calls()) now.calls.push_back(describe(call));

        Reading before;
        // A refused event adds nothing to the reference, but the calls gathered so far are still
        // listed below, so the observer must keep its calls through a bad event as well.
        if (!chunk.is_discarded()) {
            reference::live_texts(chunk, before.live);
            switch (kind_) {
            case TextStreamKind::Chat:
                reference::chat(chunk, reference_, reference_calls_);
                break;
            case TextStreamKind::Completion:
                if (const json* choice = reference::first_choice(chunk))
                    reference::append_string(*choice, "text", reference_.output);
                break;
            case TextStreamKind::Responses:
                reference::text_delta(chunk, reference_.output);
                break;
            }
            // The live texts and the indexes do not depend on the stream kind, so they are
            // compared for all three; only output, reasoning and calls follow the switch.
            before.indexes = reference::indexes(chunk);
        }
        // Taking the text out and leaving an empty string makes it per event, to match the cut
        // made on the observer's text. reference_calls_ is left alone because the observer's calls
        // are cumulative too.
        before.output = std::exchange(reference_.output, {});
        before.reasoning = std::exchange(reference_.reasoning, {});
        for (const auto& [index, call] : reference_calls_) before.calls.push_back(describe(call));
        return {now, before};
    }

private:
    TextStreamKind kind_;
    // The tracker is built from the table and the observer from the tracker. Members are
    // initialized in the order of declaration, so these three must stay in this order.
    LiveStreams table_;
    LiveStreamTracker tracker_;
    StreamObserver observer_;
    // One event object is filled again and again on purpose: a fresh one per event would hide
    // anything the reader carries over from the event before.
    nimbo::StreamEvent event_;
    Reading reference_;  // the texts of the event being read
    std::size_t output_seen_ = 0;
    std::size_t reasoning_seen_ = 0;
    std::map<int, ToolCall> reference_calls_;
};

// Non-ASCII characters are escaped and broken UTF-8 is replaced. With the default strict handler
// dump() would throw on the damaged events, and the failure message would be lost.
std::string printable(std::string_view text) { return json(text).dump(-1, ' ', true, json::error_handler_t::replace); }

std::string printable(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) joined += printable(text) + " ";
    return joined;
}

// Runs the events through every stream kind; false, with a failure naming
// it, at the first event read otherwise than the reference reads it.
bool read_alike(const std::vector<std::string>& events) {
    // kinds[k] and readings[k] belong together, so the failure message below can name the kind by
    // the same index.
    const TextStreamKind kinds[] = {TextStreamKind::Chat, TextStreamKind::Completion, TextStreamKind::Responses};
    std::vector<std::unique_ptr<BothReadings>> readings;
    // Held by pointer, so a growing vector does not copy or move a BothReadings, whose members are
    // built from one another.
    for (const TextStreamKind kind : kinds) readings.push_back(std::make_unique<BothReadings>(kind));
    for (const std::string& event : events) {
        // With exceptions off, a syntax error gives a discarded value instead of a throw. That
        // value is what read() takes as "the parser refused it".
        const json chunk = json::parse(event, nullptr, false);
        for (std::size_t k = 0; k < readings.size(); ++k) {
            const TextStreamKind kind = kinds[k];
            const auto [now, before] = readings[k]->read(event, chunk);
            if (now.live == before.live && now.output == before.output && now.reasoning == before.reasoning &&
                now.calls == before.calls && now.indexes == before.indexes)
                continue;
            ADD_FAILURE() << "kind " << static_cast<int>(kind) << ", event " << printable(event) << "\nlive "
                          << printable(now.live) << "/ " << printable(before.live) << "\noutput "
                          << printable(now.output) << " / " << printable(before.output) << "\nreasoning "
                          << printable(now.reasoning) << " / " << printable(before.reasoning) << "\ncalls "
                          << printable(now.calls) << "/ " << printable(before.calls) << "\nindexes "
                          << now.indexes.size() << " / " << before.indexes.size();
            // Both sides carry state, so after one difference the later comparisons could fail
            // merely as a consequence of it.
            return false;
        }
    }
    return true;
}

const std::string kChat =
    R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":" tok\u00e9n"}}],"created":1735000000,)"
    R"("id":"chatcmpl-1","model":"tiny","system_fingerprint":"b1-x","object":"chat.completion.chunk"})";
const std::string kToolCalls =
    R"({"object":"chat.completion.chunk","choices":[{"delta":{"reasoning_content":"r","tool_calls":[)"
    R"({"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"a\":"}},)"
    R"({"index":1,"function":{"arguments":"[1]","name":"put"}}]}},{"delta":{"content":"second"}}]})";
// Two choices tell the two readings apart: the live texts are "one" and "two", the output of a
// completion stream is "one" only.
const std::string kCompletion =
    R"({"object":"text_completion","choices":[{"text":"one","index":0},{"text":"two","logprobs":null}]})";
const std::string kResponses =
    R"({"type":"response.output_text.delta","item_id":"m1","delta":"out","sequence_number":3})";
// An empty delta adds no text, and the numbers with fractions and exponents sit in members that
// none of the readings use but that must still be valid JSON.
const std::string kFinal =
    R"({"choices":[{"finish_reason":"stop","index":0,"delta":{}}],"object":"chat.completion.chunk",)"
    R"("usage":{"completion_tokens":4,"prompt_tokens":9},"timings":{"prompt_n":9,"prompt_ms":1.25e-3,)"
    R"("predicted_per_second":1234.5678901234567}})";

// llama-server's events of a chat and of a completion stream, as it sends
// them, around a delta or a text of their own.
std::string llama_chat(const std::string& delta, const std::string& finish = "null") {
    // The arguments are pasted in as JSON source, neither quoted nor escaped. That is why callers
    // bring their own quotes, as in R"("length")", and why a broken value reaches the reader
    // unchanged.
    return R"({"choices":[{"finish_reason":)" + finish + R"(,"index":0,"delta":)" + delta +
           R"(}],"created":1798443627,"id":"chatcmpl-URPVbraYU1gEG3Wwv7OAUon6ej1ZZKmP","model":"/models/tiny.gguf",)"
           R"("system_fingerprint":"b1-de3ff81","object":"chat.completion.chunk"})";
}
std::string llama_completion(const std::string& text, const std::string& finish = "null") {
    return R"({"choices":[{"text":)" + text + R"(,"index":0,"logprobs":null,"finish_reason":)" + finish +
           R"(}],"created":1798443627,"model":"/models/tiny.gguf","system_fingerprint":"b1-de3ff81",)"
           R"("object":"text_completion","id":"chatcmpl-ipDZtUgk7rPnbiYLLScPAbrVKXigxowP"})";
}
// The list goes from a null content through plain text and reasoning to an empty delta and finally
// an empty "choices" array, where there is no first choice to read.
const std::vector<std::string> kLlamaChat = {
    llama_chat(R"({"role":"assistant","content":null})"),
    llama_chat(R"({"content":" activities"})"),
    llama_chat(R"({"content":"aj"})"),
    llama_chat(R"({"reasoning_content":" horror"})"),
    llama_chat("{}", R"("length")"),
    R"({"choices":[],"created":1798443627,"id":"chatcmpl-URPVbraYU1gEG3Wwv7OAUon6ej1ZZKmP","model":"/models/tiny.gguf",)"
    R"("system_fingerprint":"b1-de3ff81","object":"chat.completion.chunk","usage":{"completion_tokens":3,)"
    R"("prompt_tokens":29,"total_tokens":32,"prompt_tokens_details":{"cached_tokens":28}},"timings":{"cache_n":28,)"
    R"("prompt_n":1,"prompt_ms":2.354,"prompt_per_token_ms":2.354,"prompt_per_second":424.8088360237893,)"
    R"("predicted_n":3,"predicted_ms":3.809,"predicted_per_token_ms":1.9045,"predicted_per_second":525.0721974271462}})"};
// The last text is the empty string, which adds one live text but no output.
const std::vector<std::string> kLlamaCompletion = {llama_completion(R"(" things")"), llama_completion(R"(" Sit")"),
                                                   llama_completion(R"("")", R"("length")")};

TEST(StreamEvent, EveryEventReadsAsAWholeParseReadsIt) {
    // 200 nested arrays around an object, placed in a member that is not read; the content "deep"
    // after them must still be found.
    const std::string deep = std::string(200, '[') + "{\"a\":[]}" + std::string(200, ']');
    // Some cases turn on the range of a double. 1e400 and -1E309 overflow and make the parser
    // refuse the event, while 1e-400 becomes 0 and is accepted. 0.001e310 is 1e307 and fits, so
    // the exponent alone does not decide. 308 nines fit and 309 do not, the largest double being
    // about 1.8e308. A byte order mark is accepted only at the very start, not after a space.
    // Strings with a zero byte need an explicit length, as the constructor from a plain literal
    // would stop at it.
    const std::vector<std::string> events = {
        kChat, kToolCalls, kCompletion, kResponses, kFinal,
        // Escapes and unicode, in read and in skipped strings and in keys.
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\ud83d\ude00\u0000!"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"con\u0074ent":"escaped key","m":"\ud83d\ude00"}}]})",
        "{\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{\"content\":"
        "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"
        "\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xED\x9F\xBF\"}}]}",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"\ud83d"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"\ude00"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
        R"({"object":"chat.completion.chunk","model":"\ud83dx","choices":[{"delta":{"content":"x"}}]})",
        R"({"object":"chat.completion.chunk","model":"\x","choices":[{"delta":{"content":"x"}}]})",
        R"({"object":"chat.completion.chunk","model":"\u12G4","choices":[{"delta":{"content":"x"}}]})",
        "{\"object\":\"chat.completion.chunk\",\"model\":\"\xC0\xAF\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
        "{\"object\":\"chat.completion.chunk\",\"model\":\"\xE0\x9F\xBF\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]"
        "}",
        "{\"object\":\"chat.completion.chunk\",\"model\":\"\xF0\x8F\xBF\xBF\",\"choices\":[]}",
        "{\"object\":\"chat.completion.chunk\",\"model\":\"a\x01\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
        "{\"object\":\"chat.completion.chunk\",\"model\":\"\xFF\",\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
        // Repeated members, members in any order, nesting.
        R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}],"object":"chat.completion.chunk"})",
        R"({"object":"chat.completion.chunk","object":"other","choices":[{"delta":{"content":"c"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"a","tool_calls":[{"index":3}]},"delta":{"thinking":"t"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"content":"a","content":7,"reasoning_content":1,"thinking":"t"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"tool_calls":[{"index":5,"function":{"name":"n"},"function":"f","index":"2"}]}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"tool_calls":[{"id":"a"}],"tool_calls":[{"id":"b","index":4}]}}]})",
        R"({"a":)" + deep + R"(,"object":"chat.completion.chunk","choices":[{"delta":{"content":"deep"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"text":"t","delta":{"content":{"content":"no"}}}]})",
        // Arrays of tool calls and index forms.
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"tool_calls":["x",{"index":-3,"id":"m"},null,{"index":2.9,"function":{"name":"f","arguments":"{}"}},{"index":12345678901234567890},{"index":-99999999999},{"index":1e3},{"index":true},{"index":-0},{"index":1e-400}]}}]})",
        // Wrong types.
        R"({"object":"chat.completion.chunk","choices":{"delta":{"content":"x"}}})",
        R"({"object":"chat.completion.chunk","choices":["x",{"delta":{"content":"second"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":"x"},{"delta":{"content":"y"}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"tool_calls":{"index":0},"content":null}}]})",
        R"({"object":"chat.completion.chunk","choices":[{"delta":{"tool_calls":[{"function":"f","id":3},{"function":{"name":1,"arguments":["a"]}}]}}]})",
        R"({"object":7,"type":"response.output_text.delta","delta":"d","choices":[{"text":"t"}]})",
        R"({"object":"text_completion","choices":[{"text":5},"s",{"text":"ok"}]})", R"({"type":7,"delta":"d"})",
        R"({"type":"response.output_text.delta","delta":{"text":"obj"}})",
        R"({"type":"response.output_text.delta","delta":{"text":1}})",
        R"({"type":"response.reasoning_text.delta","delta":"think"})",
        R"({"type":"response.function_call_arguments.delta","delta":"{\"k\":1}"})",
        R"({"type":"response.completed","response":{"output":[{"content":[{"text":"whole"}]}]},"delta":"no"})",
        R"({"delta":{"text":"t"},"response":"ollama"})", R"({"delta":5,"response":["x"]})",
        R"({"model":"m","response":"ollama","done":false})",
        // Numbers and literals, in skipped members.
        R"({"n":-0.5e+10,"m":0E-0,"b":[true,false,null],"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":1e400,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":-1E309,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":1e-400,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":0.00000001e-330,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":0.001e310,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":)" + std::string(308, '9') + R"(,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":)" + std::string(309, '9') + R"(,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":01,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":1.,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":.5,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":+1,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":1e,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":-,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":tru,"object":"text_completion","choices":[{"text":"n"}]})",
        R"({"n":nulll,"object":"text_completion","choices":[{"text":"n"}]})",
        // Around the document.
        "\xEF\xBB\xBF" + kCompletion, " \xEF\xBB\xBF" + kCompletion, "\xEF\xBB" + kCompletion,
        std::string(" \t\r\n") + kCompletion + " \t\r\n", kCompletion + std::string("\0garbage", 8),
        std::string("{\"object\":\"text_completion\",\0\"choices\":[{\"text\":\"n\"}]}", 51), kCompletion + " x",
        kCompletion + kCompletion, kCompletion + ",", "[" + kCompletion + "]", R"("text")", "5", "", " ", "{}", "{",
        R"({"a")", R"({"a":})", R"({"a":1,})", R"({,"a":1})", R"({"a" 1})", R"({'a':1})", R"({"a":[1,]})",
        R"({"a":[,1]})", R"({"a":{"b":1,}})", R"({"a":{"b"}})", R"({"a":{1:2}})", R"({"a":[1 2]})"};
    // The list runs as one stream, so tool calls made by an earlier entry stay in the compared
    // calls of the later ones.
    EXPECT_TRUE(read_alike(events));
}

// Every event cut short, and every byte of it replaced by bytes that break or
// bend the grammar, still reads as a whole parse reads it.
TEST(StreamEvent, EventsCutShortOrWithAByteChangedReadAsAWholeParseReadsThem) {
    // The damaged forms of the five events go through a single run, so something that a refused
    // form leaves behind in the reader can show in the form after it.
    EXPECT_TRUE(read_alike(nimbo::testing::damaged_json({kChat, kToolCalls, kCompletion, kResponses, kFinal},
                                                        std::string_view("\"\\{}[],:0e- \x80\xC3\x01u", 18))));
}

// Each event of a stream after the one before it: llama-server's events in
// order, each but the first damaged after the one before it.
TEST(StreamEvent, EachEventOfAStreamReadsAsAWholeParseReadsItAfterAnyEventBefore) {
    // kLlamaChat has six events and kLlamaCompletion three, which makes five and two pairs of
    // neighbours to damage.
    std::vector<std::string> events;
    for (const std::vector<std::string>* stream : {&kLlamaChat, &kLlamaCompletion})
        for (std::size_t i = 1; i < stream->size(); ++i)
            for (std::string& damaged :
                 nimbo::testing::damaged_json({(*stream)[i]}, std::string_view("\"\\{}:,\x80u", 8))) {
                // The intact predecessor is pushed again before every damaged form. Without it a
                // damaged event would mostly follow another damaged one, and the reader would not
                // have a good event to compare it with.
                events.push_back((*stream)[i - 1]);
                events.push_back(std::move(damaged));
            }
    EXPECT_TRUE(read_alike(events));
}

// A stream's events alike but for their generated text, whatever that text
// holds: any string, a broken one, or another value.
TEST(StreamEvent, EventsAlikeButForTheirTextReadAsAWholeParseReadsThem) {
    // These are JSON sources including their quotes, and several of them reach beyond the value.
    // "a"b" ends at its second quote, so a reader that searched for the closing quote from the
    // back would wrongly accept it. "a", makes a trailing comma or an empty member, depending on
    // the frame. "a" followed by two spaces is valid and must be read as a.
    const std::vector<std::string> odd = {R"("a"b")",    R"("\")",      R"("x)",
                                          "\"\x01\"",    "\"\xC3\"",    "\"\xC3\xA9\xE2\x82\"",
                                          R"("\ud83d")", R"("\u00G0")", R"("" "")",
                                          R"("a",)",     R"("\u0000")", R"("")",
                                          "7",           "null",        R"({"a":"b"})",
                                          R"(["x"])",    R"("a"  )",    R"("a":)",
                                          R"("\\")",     "\"",          ""};
    using Frame = std::string (*)(const std::string&);
    // A frame fixes everything but the text, so two events from the same frame differ in that one
    // place only. The text stands in turn in a delta, a choice, a tool call and at the top level,
    // and also before or after a member of the same name.
    const Frame frames[] = {
        [](const std::string& text) { return llama_chat(R"({"content":)" + text + "}"); },
        [](const std::string& text) { return llama_chat(R"({"reasoning_content":)" + text + "}"); },
        [](const std::string& text) { return llama_chat(R"({"thinking":)" + text + "}"); },
        [](const std::string& text) { return llama_completion(text); },
        // Repeated members: the last one is the one kept.
        [](const std::string& text) { return llama_chat(R"({"content":"a","content":)" + text + "}"); },
        [](const std::string& text) { return llama_chat(R"({"content":)" + text + R"(,"content":"z"})"); },
        [](const std::string& text) { return llama_chat(R"({"content":)" + text + R"(,"content":7})"); },
        [](const std::string& text) {
            return llama_chat(R"({"tool_calls":[{"index":0,"function":{"arguments":)" + text + "}}]}");
        },
        [](const std::string& text) {
            return R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"delta":)" + text +
                   R"(,"sequence_number":4})";
        },
        [](const std::string& text) { return R"({"model":"m","response":)" + text + R"(,"done":false})"; },
    };
    nimbo::testing::RandomJson random(75);
    std::vector<std::string> events;
    for (const Frame frame : frames)
        for (int round = 0; round < 300; ++round) {
            // The remainder of the round picks the text: 0 keeps the random string, 1 takes an odd
            // one, 2 damages the random one. 300 rounds give 100 of each per frame.
            std::string text = random.string_text();
            if (round % 3 == 1) text = odd[random.pick(odd.size())];
            if (round % 3 == 2) text = random.damaged(text);
            // The text under test stands between two ordinary ones: the first gives the reader an
            // event to compare with, the last shows what the tested one left behind. Ten frames of
            // 300 rounds make 9000 events.
            events.push_back(frame(random.string_text()));
            events.push_back(frame(text));
            events.push_back(frame(random.string_text()));
        }
    EXPECT_TRUE(read_alike(events));
}

// An event copied or moved keeps reading as a whole parse reads: what it
// keeps to compare the next event with must not be the other event's.
TEST(StreamEvent, AnEventCopiedOrMovedReadsTheNextEventAsAWholeParseReadsIt) {
    using Frame = std::string (*)(const std::string&);
    const Frame frames[] = {
        [](const std::string& text) { return llama_chat(R"({"content":)" + text + "}"); },
        [](const std::string& text) {
            return R"({"type":"response.output_text.delta","item_id":"m1","delta":)" + text + "}";
        },
    };
    // The text is fetched through the event itself, so one that still pointed at another event's
    // data would give the wrong text here. It is returned as a string of its own, which a later
    // read into the event cannot change.
    const auto text_of = [](const nimbo::StreamEvent& event) {
        if (event.choice_count > 0) return std::string(event.string(event.read_choices().front().content));
        return std::string(event.string(event.delta));
    };
    for (const Frame frame : frames)
        for (const bool move : {false, true}) {
            nimbo::StreamEvent first;
            ASSERT_TRUE(nimbo::read_stream_event(frame(R"("a")"), first));
            // The new event takes over whatever `first` kept from reading "a", and must then read
            // "bb" on that basis.
            nimbo::StreamEvent second = move ? std::move(first) : first;
            ASSERT_TRUE(nimbo::read_stream_event(frame(R"("bb")"), second));
            EXPECT_EQ(text_of(second), "bb") << frame("") << (move ? " moved" : " copied");
            // After a move the state of `first` is not relied on, so only the copied case goes on
            // to read with both events.
            if (move) continue;
            // Reading on with the original must not disturb the copy: `first` now gives "ccc" and
            // `second` still "bb". The texts have lengths 1, 2 and 3, so a length kept from an
            // earlier event would show as well.
            ASSERT_TRUE(nimbo::read_stream_event(frame(R"("ccc")"), first));
            EXPECT_EQ(text_of(first), "ccc") << frame("");
            EXPECT_EQ(text_of(second), "bb") << frame("");
        }
}

}  // namespace
